// Attachments of managed policies to users and groups.
#include <fmt/format.h>

#include "pkg/iamsys/operation_support.h"
#include "pkg/iamsys/policy_operations.h"

namespace vorerero::iamsys {

using namespace models;

namespace {

// Which side of an attachment an operation works on.
struct side {
  std::string_view type;         // "user" or "group"
  std::string_view table;        // the attachment table
  std::string_view ownerColumn;  // its owner column
};
constexpr side kUser{"user", "iam_managed_policy_users", "user_id"};
constexpr side kGroup{"group", "iam_managed_policy_groups", "group_id"};

struct owner {
  UUID id;
  std::string path, name;
  bool isAdmin = false;  // the user operations refuse the administrator
};

Result<owner> loadOwner(const Querier& q, const side& sd, const std::string& name) {
  if (sd.type == "user") {
    VORERERO_TRY(auto u, loadUserByName(q, name));
    return owner{u.ID, u.Path, u.Name, u.IsAdmin()};
  }
  VORERERO_TRY(auto g, loadGroupByName(q, name));
  return owner{g.ID, g.Path, g.Name};
}

APIErrorCode attachOrDetach(const Context& ctx, const AuthParams& auth, const side& sd, bool attach,
                            std::string_view action, const std::string& name, const std::string& policyArn,
                            bool logFailure) {
  auto s = current();
  if (!s) return code::kNotStarted;
  APIErrorCode nameCheck =
      sd.type == "user" ? validateUserNameTypeArgument(name, true) : validateGroupNameTypeArgument(name, true);
  APIErrorCode arnCheck = validatePolicyArnTypeArgument(policyArn, true);
  // The user operations check the ARN first, the group ones the name.
  if (APIErrorCode c = sd.type == "user" ? firstFailure({arnCheck, nameCheck}) : firstFailure({nameCheck, arnCheck})) {
    return c;
  }
  const std::string insert =
      fmt::format("INSERT INTO {} (policy_id, {}) VALUES ($1, $2) ON CONFLICT DO NOTHING", sd.table, sd.ownerColumn);
  const std::string remove = fmt::format("DELETE FROM {} WHERE policy_id = $1 AND {} = $2", sd.table, sd.ownerColumn);
  return runChanging(
      *s, ctx,
      [&](OpTx& op) -> Error {
        const Querier& q = op.q();
        VORERERO_TRY(auto o, loadOwner(q, sd, name));
        VORERERO_TRY(auto p, loadManagedPolicyByArn(q, policyArn));
        if (o.isAdmin) {
          return ServiceError{code::kAccessDenied,
                              errors::New(fmt::format("{} action on user {} is not allowed", action, o.name))};
        }
        VORERERO_RETURN_IF_ERROR(checkPermission(*s, q, auth, action, sd.type, o.path, o.name));
        VORERERO_RETURN_IF_ERROR(checkPermission(*s, q, auth, action, "policy", p.Path, p.Name));
        return dbFailure(q.Exec(attach ? insert : remove, p.ID, o.id));
      },
      logFailure);
}

Outcome<ListAttachedPoliciesOutput> listAttached(const Context& ctx, const AuthParams& auth, const side& sd,
                                                 std::string_view action, const std::string& name,
                                                 const std::string& marker, int64_t maxItems,
                                                 const std::string& pathPrefix, APIErrorCode nameCheck) {
  auto s = current();
  if (!s) return {.Code = code::kNotStarted};
  if (APIErrorCode c = firstFailure({validateMarker(marker), validateMaxItems(maxItems),
                                     validatePolicyPathTypeArgument(pathPrefix, false), nameCheck})) {
    return {.Code = c};
  }
  Querier q(ctx, s->db());
  auto o = loadOwner(q, sd, name);
  if (!o) return {.Code = readingFailure(*s, o.error())};
  if (o->isAdmin) return {.Code = code::kAccessDenied};
  if (Error e = checkPermission(*s, q, auth, action, sd.type, o->path, o->name)) {
    return {.Code = readingFailure(*s, e)};
  }
  const int64_t n = adjustMaxItems(maxItems);
  const std::string sql = fmt::format(
      "SELECT arn, name FROM iam_managed_policies WHERE id IN (SELECT policy_id FROM {} WHERE {} = $1) "
      "AND arn > $2 AND path LIKE $3 ORDER BY arn LIMIT $4",
      sd.table, sd.ownerColumn);
  auto rows = q.Query(sql, o->id, marker, likePrefix(pathPrefix), n + 1);
  if (!rows) return {.Code = readingFailure(*s, dbError(rows.error()))};
  std::vector<AttachedPolicyOutput> policies;
  for (const auto& r : *rows) {
    auto arn = r.Get<std::string>(0);
    auto pname = r.Get<std::string>(1);
    if (!arn || !pname) return {.Code = readingFailure(*s, dbError(arn ? pname.error() : arn.error()))};
    policies.push_back({*arn, *pname});
  }
  ListAttachedPoliciesOutput out;
  fillPage<AttachedPolicyOutput>(policies, n, out, [](const AttachedPolicyOutput& p) { return p.PolicyArn; });
  out.AttachedPoliciesOutputList = std::move(policies);
  return {std::move(out), code::kNone};
}

}  // namespace

APIErrorCode AttachUserPolicy(const Context& ctx, const AuthParams& auth, const std::string& policyArn,
                              const std::string& userName) {
  return attachOrDetach(ctx, auth, kUser, true, "iam:AttachUserPolicy", userName, policyArn, true);
}
APIErrorCode AttachGroupPolicy(const Context& ctx, const AuthParams& auth, const std::string& groupName,
                               const std::string& policyArn) {
  return attachOrDetach(ctx, auth, kGroup, true, "iam:AttachGroupPolicy", groupName, policyArn, true);
}
APIErrorCode DetachUserPolicy(const Context& ctx, const AuthParams& auth, const std::string& userName,
                              const std::string& policyArn) {
  return attachOrDetach(ctx, auth, kUser, false, "iam:DetachUserPolicy", userName, policyArn, false);
}
APIErrorCode DetachGroupPolicy(const Context& ctx, const AuthParams& auth, const std::string& groupName,
                               const std::string& policyArn) {
  return attachOrDetach(ctx, auth, kGroup, false, "iam:DetachGroupPolicy", groupName, policyArn, true);
}

Outcome<ListAttachedPoliciesOutput> ListAttachedUserPolicies(const Context& ctx, const AuthParams& auth,
                                                             const std::string& marker, int64_t maxItems,
                                                             const std::string& pathPrefix,
                                                             const std::string& userName) {
  return listAttached(ctx, auth, kUser, "iam:ListAttachedUserPolicies", userName, marker, maxItems, pathPrefix,
                      validateUserNameTypeArgument(userName, true));
}

Outcome<ListAttachedPoliciesOutput> ListAttachedGroupPolicies(const Context& ctx, const AuthParams& auth,
                                                              const std::string& groupName, const std::string& marker,
                                                              int64_t maxItems, const std::string& pathPrefix) {
  return listAttached(ctx, auth, kGroup, "iam:ListAttachedGroupPolicies", groupName, marker, maxItems, pathPrefix,
                      code::kNone);
}

}  // namespace vorerero::iamsys
