// Group operations: create, read with a page of members, list, rename,
// delete, inline policies and membership.
#include <fmt/format.h>

#include "pkg/iamsys/operation_support.h"

namespace vorerero::iamsys {

using namespace models;

namespace {

constexpr int64_t kMaxGroupPoliciesBytes = 5120;

GroupOutput groupOutput(const GroupModel& g) { return {g.Arn, g.CreateDate, g.AWSID, g.Name, g.Path}; }

// Load the group and check the permission on it.
Result<GroupModel> targetGroup(const service& s, const Querier& q, const AuthParams& auth, std::string_view action,
                               const std::string& name) {
  VORERERO_TRY(auto g, loadGroupByName(q, name));
  VORERERO_RETURN_IF_ERROR(checkPermission(s, q, auth, action, "group", g.Path, g.Name));
  return g;
}

// The group, then the user (never the administrator), both checked.
Result<std::pair<GroupModel, UserModel>> membership(const service& s, const Querier& q, const AuthParams& auth,
                                                    std::string_view action, const std::string& groupName,
                                                    const std::string& userName) {
  VORERERO_TRY(auto g, targetGroup(s, q, auth, action, groupName));
  VORERERO_TRY(auto u, loadUserByName(q, userName));
  if (u.IsAdmin()) return Unexpected(refused());
  VORERERO_RETURN_IF_ERROR(checkPermission(s, q, auth, action, "user", u.Path, u.Name));
  return std::pair{std::move(g), std::move(u)};
}

template <class... A>
Result<std::vector<GroupModel>> groupRows(const Querier& q, std::string_view sql, const A&... args) {
  VORERERO_TRY(auto rows, q.Query(sql, args...));
  return pdb::MapRows<GroupModel>(rows, GroupFromRow);
}

}  // namespace

Outcome<ListGroupsForUserOutput> ListGroupsForUser(const Context& ctx, const AuthParams& auth,
                                                   const std::string& marker, int64_t maxItems,
                                                   const std::string& userName) {
  auto s = current();
  if (!s) return {.Code = code::kNotStarted};
  if (APIErrorCode c = firstFailure(
          {validateMarker(marker), validateMaxItems(maxItems), validateUserNameTypeArgument(userName, true)})) {
    return {.Code = c};
  }
  if (maxItems == 0) maxItems = 1000;
  Querier q(ctx, s->db());
  auto u = loadUserByName(q, userName);
  if (!u) return {.Code = readingFailure(*s, u.error())};
  if (u->IsAdmin()) return {.Code = code::kAccessDenied};
  if (Error e = checkPermission(*s, q, auth, "iam:ListGroupsForUser", "user", u->Path, u->Name)) {
    return {.Code = readingFailure(*s, e)};
  }
  const int64_t n = adjustMaxItems(maxItems);
  static const std::string sql = fmt::format(
      "SELECT {} FROM iam_groups WHERE id IN (SELECT group_id FROM iam_group_members WHERE user_id = $1) "
      "AND name > $2 ORDER BY name LIMIT $3",
      kGroupColumns);
  auto groups = groupRows(q, sql, u->ID, marker, n + 1);
  if (!groups) return {.Code = readingFailure(*s, dbError(groups.error()))};
  ListGroupsForUserOutput out;
  fillPage<GroupModel>(*groups, n, out, [](const GroupModel& g) { return g.Name; });
  for (const auto& g : *groups) out.Groups.push_back(groupOutput(g));
  return {std::move(out), code::kNone};
}

Outcome<CreateGroupOutput> CreateGroup(const Context& ctx, const AuthParams& auth, const std::string& groupName,
                                       std::string path) {
  auto s = current();
  if (!s) return {.Code = code::kNotStarted};
  if (APIErrorCode c =
          firstFailure({validateGroupNameTypeArgument(groupName, true), validatePathTypeArgument(path, false)})) {
    return {.Code = c};
  }
  if (path.empty()) path = "/";
  Outcome<CreateGroupOutput> out;
  out.Code = runChanging(*s, ctx, [&](OpTx& op) -> Error {
    const Querier& q = op.q();
    VORERERO_RETURN_IF_ERROR(checkPermission(*s, q, auth, "iam:CreateGroup", "group", path, groupName));
    VORERERO_TRY(bool taken,
                 exists(q, "SELECT EXISTS (SELECT 1 FROM iam_groups WHERE ci_name = $1)", CiName(groupName)));
    if (taken) return codeError(24);
    GroupModel g = NewGroupModel(groupName, path);
    VORERERO_RETURN_IF_ERROR(dbFailure(q.Exec(
        "INSERT INTO iam_groups (id, awsid, arn, ci_name, name, path, create_date) VALUES ($1,$2,$3,$4,$5,$6,$7)", g.ID,
        g.AWSID, g.Arn, g.CiName, g.Name, g.Path, g.CreateDate)));
    out.Output = groupOutput(g);
    return {};
  });
  if (out.Code != code::kNone) out.Output.reset();
  return out;
}

Outcome<GetGroupOutput> GetGroup(const Context& ctx, const AuthParams& auth, const std::string& groupName,
                                 const std::string& marker, int64_t maxItems) {
  auto s = current();
  if (!s) return {.Code = code::kNotStarted};
  if (APIErrorCode c = firstFailure(
          {validateGroupNameTypeArgument(groupName, true), validateMarker(marker), validateMaxItems(maxItems)})) {
    return {.Code = c};
  }
  Querier q(ctx, s->db());
  auto g = targetGroup(*s, q, auth, "iam:GetGroup", groupName);
  if (!g) return {.Code = readingFailure(*s, g.error())};
  const int64_t n = adjustMaxItems(maxItems);
  static const std::string sql = fmt::format(
      "SELECT {} FROM iam_users WHERE id IN (SELECT user_id FROM iam_group_members WHERE group_id = $1) "
      "AND name > $2 ORDER BY name LIMIT $3",
      kUserColumns);
  // The member listing's failures are answered without a log entry.
  auto rows = q.Query(sql, g->ID, marker, n + 1);
  if (!rows) return {.Code = code::kDatabase};
  auto users = pdb::MapRows<UserModel>(*rows, UserFromRow);
  if (!users) return {.Code = code::kDatabase};
  GetGroupOutput out{groupOutput(*g), {}};
  fillPage<UserModel>(*users, n, out.Members, [](const UserModel& u) { return u.Name; });
  for (const auto& u : *users) {
    auto o = userOutput(q, u);
    if (!o) return {.Code = CodeOf(o.error())};
    out.Members.Users.push_back(std::move(*o));
  }
  return {std::move(out), code::kNone};
}

Outcome<ListGroupsOutput> ListGroups(const Context& ctx, const AuthParams& auth, const std::string& marker,
                                     int64_t maxItems, std::string pathPrefix) {
  auto s = current();
  if (!s) return {.Code = code::kNotStarted};
  if (APIErrorCode c = firstFailure(
          {validateMarker(marker), validateMaxItems(maxItems), validatePathPrefixTypeArgument(pathPrefix, false)})) {
    return {.Code = c};
  }
  if (pathPrefix.empty()) pathPrefix = "/";
  Querier q(ctx, s->db());
  if (Error e = checkPermission(*s, q, auth, "iam:ListGroups", "group", pathPrefix, "")) {
    return {.Code = readingFailure(*s, e)};
  }
  const int64_t n = adjustMaxItems(maxItems);
  static const std::string sql = fmt::format(
      "SELECT {} FROM iam_groups WHERE path LIKE $1 AND ci_name > $2 ORDER BY ci_name LIMIT $3", kGroupColumns);
  auto groups = groupRows(q, sql, likePrefix(pathPrefix), marker, n + 1);
  if (!groups) return {.Code = readingFailure(*s, dbError(groups.error()))};
  ListGroupsOutput out;
  fillPage<GroupModel>(*groups, n, out, [](const GroupModel& g) { return g.CiName; });
  for (const auto& g : *groups) out.Groups.push_back(groupOutput(g));
  return {std::move(out), code::kNone};
}

APIErrorCode UpdateGroup(const Context& ctx, const AuthParams& auth, const std::string& groupName,
                         const std::string& newGroupName, const std::string& newPath) {
  auto s = current();
  if (!s) return code::kNotStarted;
  if (APIErrorCode c = firstFailure({validateGroupNameTypeArgument(groupName, true),
                                     validateGroupNameTypeArgument(newGroupName, false),
                                     validatePathTypeArgument(newPath, false)})) {
    return c;
  }
  return runChanging(*s, ctx, [&](OpTx& op) -> Error {
    const Querier& q = op.q();
    VORERERO_TRY(auto g, targetGroup(*s, q, auth, "iam:UpdateGroup", groupName));
    const std::string name = newGroupName.empty() ? g.Name : newGroupName;
    const std::string path = newPath.empty() ? g.Path : newPath;
    if (CiName(name) == g.CiName && path == g.Path) return {};
    VORERERO_RETURN_IF_ERROR(checkPermission(*s, q, auth, "iam:UpdateGroup", "group", path, name));
    (void)UpdateGroupModel(g, path, name);  // the four columns written below
    return dbFailure(q.Exec("UPDATE iam_groups SET arn = $1, name = $2, ci_name = $3, path = $4 WHERE id = $5", g.Arn,
                            g.Name, g.CiName, g.Path, g.ID));
  });
}

APIErrorCode DeleteGroup(const Context& ctx, const AuthParams& auth, const std::string& groupName) {
  auto s = current();
  if (!s) return code::kNotStarted;
  if (APIErrorCode c = validateGroupNameTypeArgument(groupName, true)) return c;
  return runChanging(*s, ctx, [&](OpTx& op) -> Error {
    const Querier& q = op.q();
    VORERERO_TRY(auto g, targetGroup(*s, q, auth, "iam:DeleteGroup", groupName));
    VORERERO_TRY(bool members, exists(q, "SELECT EXISTS (SELECT 1 FROM iam_group_members WHERE group_id = $1)", g.ID));
    if (members) return codeError(17);
    VORERERO_TRY(bool attached,
                 exists(q, "SELECT EXISTS (SELECT 1 FROM iam_managed_policy_groups WHERE group_id = $1)", g.ID));
    if (attached) return codeError(142);
    VORERERO_RETURN_IF_ERROR(dbFailure(q.Exec("DELETE FROM iam_group_policies WHERE group_id = $1", g.ID)));
    return dbFailure(q.Exec("DELETE FROM iam_groups WHERE id = $1", g.ID));
  });
}

APIErrorCode PutGroupPolicy(const Context& ctx, const AuthParams& auth, const std::string& groupName,
                            const std::string& policyDocument, const std::string& policyName) {
  auto s = current();
  if (!s) return code::kNotStarted;
  if (APIErrorCode c = firstFailure({validateGroupNameTypeArgument(groupName, true),
                                     validatePolicyDocumentTypeArgument(policyDocument, true),
                                     validatePolicyNameTypeArgument(policyName, true)})) {
    return c;
  }
  return runChanging(*s, ctx, [&](OpTx& op) -> Error {
    const Querier& q = op.q();
    VORERERO_TRY(auto g, targetGroup(*s, q, auth, "iam:PutGroupPolicy", groupName));
    auto policy = ParseIdentityPolicy(policyDocument);
    if (!policy) return ServiceError{45, policy.error()};
    VORERERO_TRY(auto doc, PolicyJSON(*policy));
    const int64_t size = static_cast<int64_t>(policyDocument.size());
    VORERERO_TRY(
        auto row,
        q.QueryRow("SELECT EXISTS (SELECT 1 FROM iam_group_policies WHERE group_id = $1 AND name = $2), "
                   "COALESCE((SELECT sum(size) FROM iam_group_policies WHERE group_id = $1 AND name <> $2), 0)::bigint",
                   g.ID, policyName));
    VORERERO_TRY(bool replacing, row.Get<bool>(0));
    VORERERO_TRY(int64_t others, row.Get<int64_t>(1));
    if (others + size > kMaxGroupPoliciesBytes) return codeError(49);
    if (replacing) {
      return dbFailure(q.Exec("UPDATE iam_group_policies SET policy = $1, size = $2 WHERE group_id = $3 AND name = $4",
                              doc, size, g.ID, policyName));
    }
    return dbFailure(q.Exec("INSERT INTO iam_group_policies (group_id, name, policy, size) VALUES ($1, $2, $3, $4)",
                            g.ID, policyName, doc, size));
  });
}

Outcome<GetGroupPolicyOutput> GetGroupPolicy(const Context& ctx, const AuthParams& auth, const std::string& groupName,
                                             const std::string& policyName) {
  auto s = current();
  if (!s) return {.Code = code::kNotStarted};
  if (APIErrorCode c = firstFailure(
          {validateGroupNameTypeArgument(groupName, true), validatePolicyNameTypeArgument(policyName, true)})) {
    return {.Code = c};
  }
  Querier q(ctx, s->db());
  auto g = targetGroup(*s, q, auth, "iam:GetGroupPolicy", groupName);
  if (!g) return {.Code = readingFailure(*s, g.error())};
  static const std::string sql =
      fmt::format("SELECT {} FROM iam_group_policies WHERE group_id = $1 AND name = $2", kGroupPolicyColumns);
  auto rows = q.Query(sql, g->ID, policyName);
  if (!rows) return {.Code = readingFailure(*s, dbError(rows.error()))};
  if (rows->empty()) return {.Code = readingFailure(*s, codeError(51))};
  auto p = GroupPolicyFromRow((*rows)[0]);
  if (!p) return {.Code = readingFailure(*s, dbError(p.error()))};
  std::string doc = p->Policy.ToString();
  if (doc.empty()) return {.Code = readingFailure(*s, codeError(code::kServiceFailure))};
  return {GetGroupPolicyOutput{g->Name, doc, p->Name}, code::kNone};
}

APIErrorCode DeleteGroupPolicy(const Context& ctx, const AuthParams& auth, const std::string& groupName,
                               const std::string& policyName) {
  auto s = current();
  if (!s) return code::kNotStarted;
  if (APIErrorCode c = firstFailure(
          {validateGroupNameTypeArgument(groupName, true), validatePolicyNameTypeArgument(policyName, true)})) {
    return c;
  }
  return runChanging(*s, ctx, [&](OpTx& op) -> Error {
    VORERERO_TRY(auto g, targetGroup(*s, op.q(), auth, "iam:DeleteGroupPolicy", groupName));
    auto r = op.q().Exec("DELETE FROM iam_group_policies WHERE group_id = $1 AND name = $2", g.ID, policyName);
    if (!r) return dbError(r.error());
    return *r == 0 ? codeError(code::kNoSuchEntity) : Error();
  });
}

Outcome<ListGroupPoliciesOutput> ListGroupPolicies(const Context& ctx, const AuthParams& auth,
                                                   const std::string& marker, int64_t maxItems,
                                                   const std::string& groupName) {
  auto s = current();
  if (!s) return {.Code = code::kNotStarted};
  if (APIErrorCode c = firstFailure(
          {validateMarker(marker), validateMaxItems(maxItems), validateGroupNameTypeArgument(groupName, true)})) {
    return {.Code = c};
  }
  Querier q(ctx, s->db());
  auto g = targetGroup(*s, q, auth, "iam:ListGroupPolicies", groupName);
  if (!g) return {.Code = readingFailure(*s, g.error())};
  const int64_t n = adjustMaxItems(maxItems);
  auto rows = q.Query("SELECT name FROM iam_group_policies WHERE group_id = $1 AND name > $2 ORDER BY name LIMIT $3",
                      g->ID, marker, n + 1);
  if (!rows) return {.Code = readingFailure(*s, dbError(rows.error()))};
  auto names = pdb::MapRows<std::string>(*rows, [](const pdb::Row& r) { return r.Get<std::string>(0); });
  if (!names) return {.Code = readingFailure(*s, dbError(names.error()))};
  ListGroupPoliciesOutput out;
  fillPage<std::string>(*names, n, out, [](const std::string& name) { return name; });
  out.PolicyNames = std::move(*names);
  return {std::move(out), code::kNone};
}

APIErrorCode AddUserToGroup(const Context& ctx, const AuthParams& auth, const std::string& groupName,
                            const std::string& userName) {
  auto s = current();
  if (!s) return code::kNotStarted;
  if (APIErrorCode c = firstFailure(
          {validateGroupNameTypeArgument(groupName, true), validateUserNameTypeArgument(userName, true)})) {
    return c;
  }
  return runChanging(*s, ctx, [&](OpTx& op) -> Error {
    VORERERO_TRY(auto gu, membership(*s, op.q(), auth, "iam:AddUserToGroup", groupName, userName));
    return dbFailure(
        op.q().Exec("INSERT INTO iam_group_members (group_id, user_id) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                    gu.first.ID, gu.second.ID));
  });
}

APIErrorCode RemoveUserFromGroup(const Context& ctx, const AuthParams& auth, const std::string& groupName,
                                 const std::string& userName) {
  auto s = current();
  if (!s) return code::kNotStarted;
  if (APIErrorCode c = firstFailure(
          {validateGroupNameTypeArgument(groupName, true), validateUserNameTypeArgument(userName, true)})) {
    return c;
  }
  return runChanging(*s, ctx, [&](OpTx& op) -> Error {
    VORERERO_TRY(auto gu, membership(*s, op.q(), auth, "iam:RemoveUserFromGroup", groupName, userName));
    return dbFailure(
        op.q().Exec("DELETE FROM iam_group_members WHERE group_id = $1 AND user_id = $2", gu.first.ID, gu.second.ID));
  });
}

}  // namespace vorerero::iamsys
