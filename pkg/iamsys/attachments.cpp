// Attachments of managed policies to users and groups.
#include <fmt/format.h>

#include "pkg/iamsys/operation_support.h"
#include "pkg/iamsys/policy_operations.h"

namespace vorerero::iamsys {

using namespace models;

namespace {

// Which side of an attachment an operation works on.
struct side {
  // Also the resource type handed to checkPermission, besides choosing the loader and the
  // validator, so it has to stay the word that the permission check expects.
  std::string_view type;         // "user" or "group"
  // The table and column names are formatted into the SQL text, because identifiers cannot be
  // bound as parameters. They must stay constants such as those below and not come from a request.
  std::string_view table;        // the attachment table
  std::string_view ownerColumn;  // its owner column
};
constexpr side kUser{"user", "iam_managed_policy_users", "user_id"};
constexpr side kGroup{"group", "iam_managed_policy_groups", "group_id"};

// The part of a user or group row that the permission check and the SQL need, so that the code
// after loadOwner does not care which of the two it holds.
struct owner {
  UUID id;
  std::string path, name;
  bool isAdmin = false;  // the user operations refuse the administrator
};

// Loads the user or the group that sd selects and reduces it to an owner. A failed load is passed
// on with the loader's own error.
Result<owner> loadOwner(const Querier& q, const side& sd, const std::string& name) {
  if (sd.type == "user") {
    VORERERO_TRY(auto u, loadUserByName(q, name));
    return owner{u.ID, u.Path, u.Name, u.IsAdmin()};
  }
  VORERERO_TRY(auto g, loadGroupByName(q, name));
  // isAdmin keeps its default of false here, so the administrator refusals below cannot apply to a
  // group.
  return owner{g.ID, g.Path, g.Name};
}

// The one path behind all four attach and detach operations. The argument checks are handed to
// changing in order; its body then loads both rows, refuses the administrator, checks the
// permissions and runs a single statement through op's connection.
APIErrorCode attachOrDetach(const Context& ctx, const AuthParams& auth, const side& sd, bool attach,
                            std::string_view action, const std::string& name, const std::string& policyArn,
                            bool logFailure) {
  APIErrorCode nameCheck =
      sd.type == "user" ? validateUserNameTypeArgument(name, true) : validateGroupNameTypeArgument(name, true);
  APIErrorCode arnCheck = validatePolicyArnTypeArgument(policyArn, true);
  // Attaching a policy that is already attached succeeds and adds no second row. For kUser the
  // text becomes "INSERT INTO iam_managed_policy_users (policy_id, user_id) VALUES ($1, $2) ON
  // CONFLICT DO NOTHING".
  const std::string insert =
      fmt::format("INSERT INTO {} (policy_id, {}) VALUES ($1, $2) ON CONFLICT DO NOTHING", sd.table, sd.ownerColumn);
  // Takes the policy as $1 and the owner as $2, the same order as the insert, so that one Exec
  // call below serves both statements.
  const std::string remove = fmt::format("DELETE FROM {} WHERE policy_id = $1 AND {} = $2", sd.table, sd.ownerColumn);
  // The user operations check the ARN first, the group ones the name.
  return changing(
      ctx, {sd.type == "user" ? arnCheck : nameCheck, sd.type == "user" ? nameCheck : arnCheck},
      [&](const service& s, OpTx& op) -> Error {
        const Querier& q = op.q();
        // Both rows are loaded before the permission checks, which need their paths and names, and
        // the statement needs their IDs.
        VORERERO_TRY(auto o, loadOwner(q, sd, name));
        VORERERO_TRY(auto p, loadManagedPolicyByArn(q, policyArn));
        // Tested after both loads, so a policy that fails to load is reported first, even when the
        // user is the administrator.
        if (o.isAdmin) {
          return ServiceError{code::kAccessDenied,
                              errors::Errorf("{} action on user {} is not allowed", action, o.name)};
        }
        // The caller needs the action on the owner and on the policy. Either refusal returns
        // before anything is written.
        VORERERO_RETURN_IF_ERROR(checkPermission(s, q, auth, action, sd.type, o.path, o.name));
        VORERERO_RETURN_IF_ERROR(checkPermission(s, q, auth, action, "policy", p.Path, p.Name));
        return dbFailure(q.Exec(attach ? insert : remove, p.ID, o.id));
      },
      logFailure);
}

// Lists one page of an owner's attached policies in ARN order. The caller passes in the result of
// its own name check, which stands last among the argument checks.
Answer<ListAttachedPoliciesOutput> listAttached(const Context& ctx, const AuthParams& auth, const side& sd,
                                                std::string_view action, const std::string& name,
                                                const std::string& marker, int64_t maxItems,
                                                const std::string& pathPrefix, APIErrorCode nameCheck) {
  return reading(
      ctx,
      {validateMarker(marker), validateMaxItems(maxItems), validatePolicyPathTypeArgument(pathPrefix, false),
       nameCheck},
      [&](const service& s, const Querier& q) -> Result<ListAttachedPoliciesOutput> {
        VORERERO_TRY(auto o, loadOwner(q, sd, name));
        if (o.isAdmin) return Unexpected(refused());
        VORERERO_RETURN_IF_ERROR(checkPermission(s, q, auth, action, sd.type, o.path, o.name));
        const int64_t n = adjustMaxItems(maxItems);
        // The inner select finds the owner's policy IDs. The outer one keeps those whose ARN sorts
        // after the marker and whose path matches the prefix, so a page resumes by ARN and not by
        // row offset; policies attached or detached between two calls do not shift the later
        // pages.
        const std::string sql = fmt::format(
            "SELECT arn, name FROM iam_managed_policies WHERE id IN (SELECT policy_id FROM {} WHERE {} = $1) "
            "AND arn > $2 AND path LIKE $3 ORDER BY arn LIMIT $4",
            sd.table, sd.ownerColumn);
        // Asks for one row more than the page holds, so that fillPage can tell whether more
        // follow: with n at 100 the limit is 101.
        VORERERO_TRY(auto rows, dbResult(q.Query(sql, o.id, marker, likePrefix(pathPrefix), n + 1)));
        std::vector<AttachedPolicyOutput> policies;
        for (const auto& r : rows) {
          VORERERO_TRY(auto arn, dbResult(r.Get<std::string>(0)));
          VORERERO_TRY(auto pname, dbResult(r.Get<std::string>(1)));
          policies.push_back({arn, pname});
        }
        ListAttachedPoliciesOutput out;
        // The lambda must return the ARN, the column that the query sorts by and compares with the
        // marker; another field would make the next page start in the wrong place. This also has
        // to run before policies is moved from.
        fillPage<AttachedPolicyOutput>(policies, n, out, [](const AttachedPolicyOutput& p) { return p.PolicyArn; });
        out.AttachedPoliciesOutputList = std::move(policies);
        return out;
      });
}

}  // namespace

// The ARN comes before the name here, unlike in the other three operations. Both are strings, so
// the compiler does not notice a swap.
APIErrorCode AttachUserPolicy(const Context& ctx, const AuthParams& auth, const std::string& policyArn,
                              const std::string& userName) {
  return attachOrDetach(ctx, auth, kUser, true, "iam:AttachUserPolicy", userName, policyArn, true);
}
APIErrorCode AttachGroupPolicy(const Context& ctx, const AuthParams& auth, const std::string& groupName,
                               const std::string& policyArn) {
  return attachOrDetach(ctx, auth, kGroup, true, "iam:AttachGroupPolicy", groupName, policyArn, true);
}
// Of the four operations only this one passes false for logFailure.
APIErrorCode DetachUserPolicy(const Context& ctx, const AuthParams& auth, const std::string& userName,
                              const std::string& policyArn) {
  return attachOrDetach(ctx, auth, kUser, false, "iam:DetachUserPolicy", userName, policyArn, false);
}
APIErrorCode DetachGroupPolicy(const Context& ctx, const AuthParams& auth, const std::string& groupName,
                               const std::string& policyArn) {
  return attachOrDetach(ctx, auth, kGroup, false, "iam:DetachGroupPolicy", groupName, policyArn, true);
}

// The user name comes last here, while the group form below takes its name before the marker.
Answer<ListAttachedPoliciesOutput> ListAttachedUserPolicies(const Context& ctx, const AuthParams& auth,
                                                            const std::string& marker, int64_t maxItems,
                                                            const std::string& pathPrefix,
                                                            const std::string& userName) {
  return listAttached(ctx, auth, kUser, "iam:ListAttachedUserPolicies", userName, marker, maxItems, pathPrefix,
                      validateUserNameTypeArgument(userName, true));
}

Answer<ListAttachedPoliciesOutput> ListAttachedGroupPolicies(const Context& ctx, const AuthParams& auth,
                                                             const std::string& groupName, const std::string& marker,
                                                             int64_t maxItems, const std::string& pathPrefix) {
  return listAttached(ctx, auth, kGroup, "iam:ListAttachedGroupPolicies", groupName, marker, maxItems, pathPrefix,
                      code::kNone);
}

}  // namespace vorerero::iamsys
