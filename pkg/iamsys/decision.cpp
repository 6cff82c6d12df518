/*
 * Decides whether a request is allowed. iamAllows finds the caller, by user name if the request
 * carries one and else by access key, then applies the callbacks, the inactive-key check and the
 * administrator shortcut before it builds an evaluation. There, build() reads the boundary, bucket
 * policy, user policies and group policies, and Evaluate() asks them first for a deny, then for an
 * allow, and refuses when it finds neither. A failed read denies too, but its cause reaches the
 * caller through the failure pointer. isS3Allowed uses only the bucket policy and the owner flag,
 * and logs nothing.
 */
#include "pkg/iamsys/decision.h"

#include <fmt/format.h>

#include <optional>

#include "pkg/iamsys/bucket_policy_store.h"
#include "pkg/iamsys/loaders.h"
#include "pkg/iamsys/models/policies.h"

namespace vorerero::iamsys {

using namespace models;
using IArgs = iam::policy::Args;
using SArgs = vorerero::policy::Args;

namespace {

// The leading space belongs to the result: "DENY{}" becomes "DENY S3 operation", while an action
// of no known kind leaves a bare "DENY" without a trailing blank.
std::string_view operationKind(std::string_view action) {
  if (iam::policy::IsS3Action(action)) return " S3 operation";
  if (iam::policy::IsIamAction(action)) return " IAM operation";
  if (iam::policy::IsEdpAction(action)) return " EDP operation";
  return "";
}

// The fields depend on the kind of action: S3 adds bucket and object, IAM adds the resource path
// and name, and other kinds get only user, action and info. The error field appears only when err
// is set.
std::vector<LogField> iamFields(const IArgs& a, std::string_view user, std::string_view info, const Error& err) {
  std::vector<LogField> f;
  f.emplace_back("user", user.empty() ? std::string_view("Unknown") : user);
  f.emplace_back("action", a.Action);
  if (iam::policy::IsS3Action(a.Action)) {
    f.emplace_back("bucket", a.BucketName);
    f.emplace_back("object", a.ObjectName);
  } else if (iam::policy::IsIamAction(a.Action)) {
    // IamArgs is optional even for an IAM action, so a request without it logs empty strings
    // instead of dereferencing nothing.
    f.emplace_back("resource path", a.IamArgs ? a.IamArgs->ResourcePath : "");
    f.emplace_back("resource name", a.IamArgs ? a.IamArgs->ResourceName : "");
  }
  f.emplace_back("info", info);
  if (err) f.emplace_back("error", err.Message());
  return f;
}

// Unlike iamFields, this writes bucket and object whatever the action is, and an empty user stays
// empty.
std::vector<LogField> s3Fields(const SArgs& a, std::string_view user, std::string_view info, const Error& err) {
  std::vector<LogField> f;
  f.emplace_back("action", a.Action);
  f.emplace_back("bucket", a.BucketName);
  f.emplace_back("object", a.ObjectName);
  f.emplace_back("user", user);
  f.emplace_back("info", info);
  if (err) f.emplace_back("error", err.Message());
  return f;
}

// A reader's failure has been logged; the decision denies.
struct Denied {};

// The bucket's owner may replace or remove a policy that cannot be read, as
// it may any policy: otherwise a stored document this build cannot evaluate
// would lock the bucket for good. For everything else it allows nothing.
bool ownerFixesPolicy(bool owner, std::string_view action) {
  return owner && (action == "s3:PutBucketPolicy" || action == "s3:DeleteBucketPolicy");
}

// Empty means that the reader failed and has already logged and recorded why, so the caller only
// has to return. A reader that found no rows returns an empty container instead.
template <class T>
using Read = std::optional<T>;

// The evaluators of one decision.
class evaluation {
 public:
  // Keeps references only, so the service, querier, arguments and user must outlive the
  // evaluation; iamAllows holds all of them until Evaluate() has returned.
  evaluation(const service& s, const Querier& q, const IArgs& a, const UserModel& u)
      : s_(s), q_(q), args_(a), user_(u) {}

  // false when a reader failed (its DENY line written).
  bool build() { return buildBoundary() && buildBucketPolicy() && buildUserPolicies() && buildGroupPolicies(); }

  // What made build() fail.
  const Error& failure() const { return failure_; }

  // Call it only after build() returned true. Denies() must run first, because a deny from one
  // source overrides an allow from another: a group deny on s3:DeleteObject beats the user's own
  // allow on all of S3. Denies() and Allows() log the policy that decided, so only the case where
  // nothing matched is logged here.
  bool Evaluate() {
    if (Denies()) return false;
    if (Allows()) return true;
    logIAMActionDeny(s_, args_, user_.Name, "No matching policies allowing the action were found");
    return false;
  }

 private:
  // groupArn is empty for the boundary and for policies attached to the user directly.
  struct attached {
    std::string groupArn;
    std::string policyArn;
    ManagedPolicyVersionModel version;
  };
  struct groupInline {
    std::string groupArn;
    GroupPolicyModel policy;
  };

  // Logs the denial, keeps err for failure(), and returns false so that a build step can end with
  // "return fail(...)".
  bool fail(std::string_view reason, const Error& err) {
    logIAMActionDeny(s_, args_, user_.Name, reason, err);
    failure_ = err;
    return false;
  }

  // The default version of policy (one row).
  Result<ManagedPolicyVersionModel> defaultVersion(const ManagedPolicyModel& p) {
    // The statement text is formatted on the first call and shared by later ones; the column list
    // must stay the one PolicyVersionFromRow reads.
    static const std::string sql = fmt::format(
        "SELECT {} FROM iam_policy_versions WHERE policy_id = $1 AND version_id = $2", kPolicyVersionColumns);
    VORERERO_TRY(auto row, q_.QueryRow(sql, p.ID, p.DefaultVersionID));
    return PolicyVersionFromRow(row);
  }

  // Runs a query that takes one id and gives ids in its first column, such as the policies of a
  // user or the groups of a user.
  Result<std::vector<UUID>> ids(std::string_view sql, const UUID& id) {
    VORERERO_TRY(auto rows, q_.Query(sql, id));
    return pdb::MapRows<UUID>(rows, [](const pdb::Row& r) { return r.Get<UUID>(0); });
  }

  Result<std::vector<ManagedPolicyModel>> policiesByID(const std::vector<UUID>& idList) {
    static const std::string sql =
        fmt::format("SELECT {} FROM iam_managed_policies WHERE id = ANY($1::uuid[])", kManagedPolicyColumns);
    // With no ids there is nothing to match, so the statement is saved; a user without attached
    // policies costs only the id query.
    if (idList.empty()) return std::vector<ManagedPolicyModel>{};
    VORERERO_TRY(auto rows, q_.Query(sql, idList));
    return pdb::MapRows<ManagedPolicyModel>(rows, ManagedPolicyFromRow);
  }

  // Attached policies by ids; matching default versions appended to out.
  bool attachedCandidates(std::string_view idsSQL, const UUID& owner, const std::string& groupArn,
                          std::string_view idsReason, std::string_view policiesReason, std::string_view versionReason,
                          std::vector<attached>& out) {
    // Three steps, each with its own reason on failure: the attached ids, the policies behind
    // them, then the default version of each policy. The last step is one statement per policy, so
    // five attached policies cost seven statements in all.
    auto idList = ids(idsSQL, owner);
    if (!idList) return fail(idsReason, idList.error());
    auto policies = policiesByID(*idList);
    if (!policies) return fail(policiesReason, policies.error());
    for (const auto& p : *policies) {
      auto v = defaultVersion(p);
      if (!v) return fail(std::string(versionReason) + p.Arn, v.error());
      // Versions that do not match the request are dropped here, so the later deny and allow
      // passes only scan policies that can matter.
      if (v->Match(args_)) out.push_back({groupArn, p.Arn, std::move(*v)});
    }
    return true;
  }

  bool buildBoundary() {
    // Most of the work is skipped for a user without a boundary: this one statement answers, and
    // boundary_ stays empty.
    auto has = exists(q_, "SELECT EXISTS (SELECT 1 FROM iam_permissions_boundary WHERE user_id = $1)", user_.ID);
    if (!has) return fail("while checking if the user has  permissions boundary", has.error());
    if (!*has) return true;
    PermissionsBoundaryModel b;
    auto rows = q_.Query("SELECT user_id, policy_id FROM iam_permissions_boundary WHERE user_id = $1", user_.ID);
    if (!rows) return fail("while loading if the user has  permissions boundary", rows.error());
    if (!rows->empty()) {
      auto uid = (*rows)[0].Get<UUID>("user_id");
      auto pid = (*rows)[0].Get<UUID>("policy_id");
      // Either column may fail to convert; the error reported is the user id's if that one failed,
      // else the policy id's.
      if (!uid || !pid)
        return fail("while loading if the user has  permissions boundary", uid ? pid.error() : uid.error());
      b = {*uid, *pid};
    }
    auto policy = loadPermissionsBoundaryManagedPolicy(q_, b);
    if (!policy) return fail("loading the permissions boundary policy", policy.error());
    auto v = defaultVersion(*policy);
    if (!v) return fail("loading the default policy version of policy with arn " + policy->Arn, v.error());
    // Stored without a Match test, unlike the other candidates: a boundary that does not match
    // must refuse the request, so it cannot be dropped as irrelevant.
    boundary_ = attached{"", policy->Arn, std::move(*v)};
    return true;
  }

  // A boundary only limits. True here means "go on", and the request still needs an allow from the
  // bucket, user or group policies. With a boundary that allows only s3:GetObject, a user whose
  // own policy allows all of S3 may get an object but not put one.
  bool boundaryAllows() {
    if (!boundary_) return true;
    const auto& v = boundary_->version;
    if (!v.Match(args_)) return false;
    if (v.Denies(args_)) {
      logIAMActionDeny(s_, args_, user_.Name,
                       "explicitly denied by user permissions boundary policy with arn " + boundary_->policyArn);
      return false;
    }
    // Match can hold while neither Denies nor Allows does, for example when the statement names
    // the action but its condition is not met. That case is refused below with its own reason.
    if (v.Allows(args_)) return true;
    logIAMActionDeny(s_, args_, user_.Name,
                     "not explicitly allowed by user permissions boundary policy with arn " + boundary_->policyArn);
    return false;
  }

  SArgs s3args() const {
    SArgs a;
    // Bucket policies name their principals by ARN, so the account is the user's ARN here and not
    // the access key id that args_ carries.
    a.AccountName = user_.Arn;
    a.Action = args_.Action;
    a.BucketName = args_.BucketName;
    a.ConditionValues = args_.ConditionValues;
    a.IsOwner = args_.IsOwner;
    a.ObjectName = args_.ObjectName;
    return a;
  }

  bool buildBucketPolicy() {
    // Only an S3 action on a named bucket has a bucket policy to consult; for anything else
    // bucketPolicy_ stays null and both bucket checks answer false.
    if (!iam::policy::IsS3Action(args_.Action) || args_.BucketName.empty()) return true;
    auto p = readBucketPolicy(q_, args_.BucketName);
    // The owner's fix goes on with a null bucketPolicy_, so the boundary, user and group policies
    // still decide it.
    if (!p && ownerFixesPolicy(args_.IsOwner, args_.Action)) return true;  // decided without it
    if (!p) {
      // Logged as an S3 service denial rather than through fail(), so failure_ has to be set by
      // hand.
      logS3ActionDeny(s_, s3args(), user_.Name, "while loading bucket policy", p.error());
      failure_ = p.error();
      return false;
    }
    // May be null when the bucket has no policy, which bucketDenies and bucketAllows check for.
    bucketPolicy_ = std::move(*p);
    return true;
  }

  bool bucketDenies() {
    if (!bucketPolicy_) return false;
    SArgs a = s3args();
    if (!bucketPolicy_->Denies(a)) return false;
    logS3ActionDeny(s_, a, user_.Name, "by the bucket policy");
    return true;
  }
  // Reached from Allows() only after every deny source has been asked, so an allow found here is
  // final.
  bool bucketAllows() {
    if (!bucketPolicy_) return false;
    SArgs a = s3args();
    if (!bucketPolicy_->Allows(a)) return false;
    logS3ActionAllow(s_, a, user_.Name, "by the bucket policy");
    return true;
  }

  bool buildUserPolicies() {
    static const std::string sql =
        fmt::format("SELECT {} FROM iam_user_policies WHERE user_id = $1", kUserPolicyColumns);
    constexpr std::string_view reason = "while loading user policies";
    auto rows = q_.Query(sql, user_.ID);
    if (!rows) return fail(reason, rows.error());
    auto inline_ = pdb::MapRows<UserPolicyModel>(*rows, UserPolicyFromRow);
    if (!inline_) return fail(reason, inline_.error());
    for (auto& p : *inline_) {
      if (p.Match(args_)) userInline_.push_back(std::move(p));
    }
    // The empty group ARN marks these as the user's own. The first two steps share the reason used
    // for inline policies.
    return attachedCandidates("SELECT policy_id FROM iam_managed_policy_users WHERE user_id = $1", user_.ID, "", reason,
                              reason, "while loading the default policy version of policy ", userAttached_);
  }

  // The user's groups; nullopt after a failure (logged).
  Read<std::vector<GroupModel>> userGroups() {
    static const std::string sql = fmt::format("SELECT {} FROM iam_groups WHERE id = ANY($1::uuid[])", kGroupColumns);
    constexpr std::string_view reason = "while loading group policies";
    auto idList = ids("SELECT group_id FROM iam_group_members WHERE user_id = $1", user_.ID);
    // The comma runs fail() for its log line and failure_, drops its false, and returns nullopt.
    if (!idList) return fail(reason, idList.error()), std::nullopt;
    if (idList->empty()) return std::vector<GroupModel>{};
    auto rows = q_.Query(sql, *idList);
    if (!rows) return fail(reason, rows.error()), std::nullopt;
    auto groups = pdb::MapRows<GroupModel>(*rows, GroupFromRow);
    if (!groups) return fail(reason, groups.error()), std::nullopt;
    return std::move(*groups);
  }

  // Collects the inline policies of all the groups first, then the attached ones, into separate
  // lists, since the log names a group with an inline policy but only the policy ARN with an
  // attached one.
  bool buildGroupPolicies() {
    static const std::string sql =
        fmt::format("SELECT {} FROM iam_group_policies WHERE group_id = $1", kGroupPolicyColumns);
    auto groups = userGroups();
    if (!groups) return false;
    for (const auto& g : *groups) {
      auto rows = q_.Query(sql, g.ID);
      if (!rows) return fail("while loading group policies", rows.error());
      auto policies = pdb::MapRows<GroupPolicyModel>(*rows, GroupPolicyFromRow);
      if (!policies) return fail("while loading group policies", policies.error());
      for (auto& p : *policies) {
        if (p.Match(args_)) groupInline_.push_back({g.Arn, std::move(p)});
      }
    }
    groups = userGroups();
    if (!groups) return false;
    for (const auto& g : *groups) {
      if (!attachedCandidates("SELECT policy_id FROM iam_managed_policy_groups WHERE group_id = $1", g.ID, g.Arn,
                              "while loading attached group policies ids of group " + g.Arn,
                              "while loading group attached policies for group " + g.Arn,
                              "while loading the default policy version of policy ", groupAttached_)) {
        return false;
      }
    }
    return true;
  }

  bool decides(const PolicyHolder& p, bool deny) const { return deny ? p.Denies(args_) : p.Allows(args_); }
  // Returns true for a deny as well as for an allow: it means "decided", so that identityDecides
  // and groupDecides can return it directly.
  bool logDecision(bool deny, const std::string& info) {
    if (deny)
      logIAMActionDeny(s_, args_, user_.Name, info);
    else
      logIAMActionAllow(s_, args_, user_.Name, info);
    return true;
  }

  // The first of the user's candidates that decides (allow or deny), logged.
  bool identityDecides(bool deny) {
    for (const auto& p : userInline_) {
      if (decides(p, deny)) return logDecision(deny, "by user policy " + p.Name);
    }
    for (const auto& p : userAttached_) {
      if (decides(p.version, deny)) return logDecision(deny, "by user attached policy with arn " + p.policyArn);
    }
    return false;
  }
  // Same contract as identityDecides: true when some group candidate gives the answer asked for,
  // and only the first such candidate is logged.
  bool groupDecides(bool deny) {
    for (const auto& p : groupInline_) {
      if (decides(p.policy, deny)) {
        return logDecision(deny, "by group policy " + p.policy.Name + " of group " + p.groupArn);
      }
    }
    for (const auto& p : groupAttached_) {
      if (decides(p.version, deny)) return logDecision(deny, "by group attached policy with arn " + p.policyArn);
    }
    return false;
  }

  // The order fixes which reason is logged, because evaluation stops at the first source that
  // refuses: boundary, bucket policy, user policies, then groups.
  bool Denies() { return !boundaryAllows() || bucketDenies() || identityDecides(true) || groupDecides(true); }
  bool Allows() { return bucketAllows() || identityDecides(false) || groupDecides(false); }

  const service& s_;
  const Querier& q_;
  const IArgs& args_;
  const UserModel& user_;
  // Stays empty unless build() failed.
  Error failure_;
  std::optional<attached> boundary_;
  std::shared_ptr<vorerero::policy::Policy> bucketPolicy_;
  std::vector<UserPolicyModel> userInline_;
  std::vector<attached> userAttached_;
  std::vector<groupInline> groupInline_;
  std::vector<attached> groupAttached_;
};

}  // namespace

void logS3ActionAllow(const service& s, const SArgs& a, std::string_view user, std::string_view info) {
  if (s.logger()) s.logger()->Info("S3 service ALLOW", s3Fields(a, user, info, {}));
}

// Stays at info level even when err is set, whereas logIAMActionDeny raises a denial with an error
// to error level.
void logS3ActionDeny(const service& s, const SArgs& a, std::string_view user, std::string_view info, const Error& err) {
  if (s.logger()) s.logger()->Info("S3 service DENY", s3Fields(a, user, info, err));
}

void logIAMActionAllow(const service& s, const IArgs& a, std::string_view user, std::string_view info) {
  if (s.logger()) s.logger()->Info(fmt::format("ALLOW{}", operationKind(a.Action)), iamFields(a, user, info, {}));
}

void logIAMActionDeny(const service& s, const IArgs& a, std::string_view user, std::string_view info,
                      const Error& err) {
  // Returns before the message is formatted when the service has no logger.
  if (!s.logger()) return;
  std::string message = fmt::format("DENY{}", operationKind(a.Action));
  if (err)
    s.logger()->Error(message, iamFields(a, user, info, err));
  else
    s.logger()->Info(message, iamFields(a, user, info, err));
}

namespace {

// A caller or key the tables do not hold is an answer; any other failure
// of its look-up is not.
void noteLookupFailure(const Error& err, Error* failure) {
  APIErrorCode c = CodeOf(err);
  if (failure && c != code::kNoSuchUser && c != code::kNoSuchAccessKey) *failure = err;
}

}  // namespace

bool iamAllows(const service& s, const Querier& q, const IArgs& args, std::span<const callbackPolicy> callbacks,
               Error* failure) {
  UserModel user;
  std::optional<AccessKeyModel> key;
  // A named caller is looked up directly and key stays empty, so the inactive-key check below does
  // not apply: a user whose keys are all inactive is still allowed when authentication supplied
  // the name.
  if (args.IamArgs && !args.IamArgs->UserName.empty()) {
    const std::string& name = args.IamArgs->UserName;
    auto u = loadUserByName(q, name);
    if (!u) {
      // The log gets the standard message for the error's code, while the original error goes to
      // the caller through noteLookupFailure.
      logIAMActionDeny(s, args, name, "could not find user corresponding to user information for " + name,
                       CodeMessageError(CodeOf(u.error())));
      noteLookupFailure(u.error(), failure);
      return false;
    }
    user = std::move(*u);
  } else {
    auto k = loadAccessKeyByID(q, args.AccountName);
    // Chains the two look-ups: when the key is not found its error becomes the user's error, so
    // one check covers both. Past that check k is known to hold a value.
    Result<UserModel> u = k ? loadUserByID(q, k->UserID) : Result<UserModel>(Unexpected(k.error()));
    if (!u) {
      logIAMActionDeny(s, args, "", "could not find information on access key " + args.AccountName,
                       CodeMessageError(CodeOf(u.error())));
      noteLookupFailure(u.error(), failure);
      return false;
    }
    key = std::move(*k);
    user = std::move(*u);
  }
  // Callbacks run before the inactive-key and administrator checks, so they can refuse an
  // administrator too. An empty callback is skipped, and true only lets the decision go on.
  for (const auto& cb : callbacks) {
    if (cb && !cb(args, user)) return false;
  }
  // Must stay ahead of the administrator shortcut, otherwise an administrator's inactive key would
  // still be accepted.
  if (key && !key->IsActive()) {
    logIAMActionDeny(s, args, "", "inactive access key " + key->ID, CodeMessageError(code::kInactiveKey));
    return false;
  }
  if (user.IsAdmin()) {
    logIAMActionAllow(s, args, user.Name, "user has administrator privileges");
    return true;
  }
  evaluation e(s, q, args, user);
  if (!e.build()) {
    if (failure) *failure = e.failure();
    return false;
  }
  return e.Evaluate();
}

// The decision without an IAM user. An unreadable policy denies everyone except an owner who
// replaces or removes it.
bool isS3Allowed(const Querier& q, const SArgs& args, Error* failure) {
  auto p = readBucketPolicy(q, args.BucketName);
  if (!p && ownerFixesPolicy(args.IsOwner, args.Action)) return true;  // as without a policy
  if (!p) {
    // Fail closed: a policy that cannot be read allows nothing.
    if (failure) *failure = p.error();
    return false;
  }
  // A null policy means the bucket has none, and then only the owner is allowed.
  if (!*p) return args.IsOwner;
  return (*p)->IsAllowed(args);
}

bool IamIsAllowed(const service& s, const Querier& q, const AuthParams& auth, std::string_view action,
                  std::string_view resourceType, std::string_view resourcePath, std::string_view resourceName,
                  std::span<const callbackPolicy> callbacks) {
  IArgs a;
  a.AccountName = auth.AccessKeyID;
  a.Action = std::string(action);
  a.ConditionValues = auth.ConditionValues;
  // Type and path are joined as they are: "user" and "/div/" give "user/div/". An empty UserName
  // makes iamAllows fall back to the access key.
  a.IamArgs = iam::policy::IAMArgs{.ResourceName = std::string(resourceName),
                                   .ResourcePath = std::string(resourceType) + std::string(resourcePath),
                                   .UserName = auth.UserName};
  // No failure pointer is passed, so a read that failed looks like a plain denial to this caller.
  return iamAllows(s, q, a, callbacks);
}

}  // namespace vorerero::iamsys
