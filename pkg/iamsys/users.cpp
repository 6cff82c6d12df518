// User operations: create, read, list, rename, delete, tags, inline
// policies and the permissions boundary.
#include <fmt/format.h>

#include "pkg/iamsys/bucket_policy_store.h"
#include "pkg/iamsys/credentials.h"
#include "pkg/iamsys/operation_support.h"

namespace vorerero::iamsys {

using namespace models;

namespace {

constexpr int kMaxUserPoliciesBytes = 2048;

bool reservedName(std::string_view name) {
  std::string n = CiName(name);
  return n == "root" || n == "admin" || n == "administrator";
}

Result<bool> userHasInlinePolicies(const Querier& q, const UserModel& u) {
  return exists(q, "SELECT EXISTS (SELECT 1 FROM iam_user_policies WHERE user_id = $1)", u.ID);
}

Result<bool> userHasAttachedPolicies(const Querier& q, const UserModel& u) {
  return exists(q, "SELECT EXISTS (SELECT 1 FROM iam_managed_policy_users WHERE user_id = $1)", u.ID);
}

Result<bool> userHasPermissionBoundary(const Querier& q, const UserModel& u) {
  return exists(q, "SELECT EXISTS (SELECT 1 FROM iam_permissions_boundary WHERE user_id = $1)", u.ID);
}

Result<bool> userInGroups(const Querier& q, const UserModel& u) {
  return exists(q, "SELECT EXISTS (SELECT 1 FROM iam_group_members WHERE user_id = $1)", u.ID);
}

Error writeTags(const Querier& q, const UserModel& u) {
  return dbFailure(q.Exec("UPDATE iam_users SET tags = $1 WHERE id = $2", pdb::Json{TagsJSON(u.Tags)}, u.ID));
}

// Load the user, refuse the administrator, check the permission.
Result<UserModel> targetUser(const service& s, const Querier& q, const AuthParams& auth, std::string_view action,
                             const std::string& name, bool adminFirst) {
  VORERERO_TRY(auto u, loadUserByName(q, name));
  if (adminFirst && u.IsAdmin()) return Unexpected(refused());
  VORERERO_RETURN_IF_ERROR(checkPermission(s, q, auth, action, "user", u.Path, u.Name));
  if (u.IsAdmin()) return Unexpected(refused());
  return u;
}

}  // namespace

Result<UserOutput> userOutput(const Querier& q, const UserModel& u, const std::string& boundaryArn) {
  UserOutput o{.Arn = u.Arn, .CreateDate = u.CreateDate, .Path = u.Path, .UserID = u.AWSID, .UserName = u.Name};
  if (!u.Tags.empty()) {
    o.Tags.emplace();
    for (const auto& [k, v] : u.Tags) o.Tags->push_back({k, v});
  }
  VORERERO_TRY(bool hasProfile, userHasLoginProfile(q, u));
  if (hasProfile) {
    VORERERO_TRY(auto p, loadLoginProfile(q, u));
    o.PasswordLastUsed = p.PasswordLastUsedDate;
  }
  if (!boundaryArn.empty())
    o.PermissionsBoundary = AttachedPermissionsBoundaryOutput{boundaryArn, "PermissionsBoundaryPolicy"};
  return o;
}

Result<UserPolicyModel> loadUserPolicy(const Querier& q, const UserModel& user, const std::string& name) {
  static const std::string sql =
      fmt::format("SELECT {} FROM iam_user_policies WHERE user_id = $1 AND name = $2", kUserPolicyColumns);
  auto rows = q.Query(sql, user.ID, name);
  if (!rows) return Unexpected(dbError(rows.error()));
  if (rows->empty()) return Unexpected(codeError(50));
  auto p = UserPolicyFromRow((*rows)[0]);
  if (!p) return Unexpected(dbError(p.error()));
  return p;
}

// --- CreateUser

Outcome<CreateUserOutput> CreateUser(const Context& ctx, const AuthParams& auth, std::string path,
                                     const std::string& permissionsBoundary, const std::vector<Tag>& tags,
                                     const std::string& userName) {
  auto s = current();
  if (!s) return {.Code = code::kNotStarted};
  if (APIErrorCode c = firstFailure(
          {validatePathTypeArgument(path, false), validatePolicyArnTypeArgument(permissionsBoundary, false),
           validateTagListTypeArgument(tags, false), validateUserNameTypeArgument(userName, true)})) {
    return {.Code = c};
  }
  if (path.empty()) path = "/";
  Outcome<CreateUserOutput> out;
  out.Code = runChanging(*s, ctx, [&](OpTx& op) -> Error {
    const Querier& q = op.q();
    VORERERO_RETURN_IF_ERROR(checkPermission(*s, q, auth, "iam:CreateUser", "user", path, userName));
    TagMap tagMap;
    for (const Tag& t : tags) {
      if (t.empty()) continue;
      if (!tagMap.emplace(t.Key, t.Value).second) return codeError(148);
    }
    if (reservedName(userName)) return codeError(172);
    VORERERO_TRY(bool taken, exists(q, "SELECT EXISTS (SELECT 1 FROM iam_users WHERE ci_name = $1)", CiName(userName)));
    if (taken) return codeError(23);
    UserModel u = NewUserModel(userName, path, std::move(tagMap));
    VORERERO_RETURN_IF_ERROR(
        dbFailure(q.Exec("INSERT INTO iam_users (id, awsid, arn, name, path, tags, create_date, ci_name) "
                         "VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
                         u.ID, u.AWSID, u.Arn, u.Name, u.Path, pdb::Json{TagsJSON(u.Tags)}, u.CreateDate, u.CiName)));
    if (!permissionsBoundary.empty()) {
      VORERERO_TRY(auto policy, loadManagedPolicyByArn(q, permissionsBoundary));
      VORERERO_RETURN_IF_ERROR(dbFailure(
          q.Exec("INSERT INTO iam_permissions_boundary (user_id, policy_id) VALUES ($1, $2)", u.ID, policy.ID)));
    }
    VORERERO_TRY(out.Output, userOutput(q, u, permissionsBoundary));
    return {};
  });
  if (out.Code != code::kNone) out.Output.reset();
  return out;
}

// --- GetUser

Outcome<GetUserOutput> GetUser(const Context& ctx, const AuthParams& auth, const std::string& userName) {
  auto s = current();
  if (!s) return {.Code = code::kNotStarted};
  if (APIErrorCode c = validateUserNameTypeArgument(userName, false)) return {.Code = c};
  Querier q(ctx, s->db());
  auto u = targetUser(*s, q, auth, "iam:GetUser", userName, true);
  if (!u) return {.Code = readingFailure(*s, u.error())};
  auto o = userOutput(q, *u);
  if (!o) return {.Code = readingFailure(*s, o.error())};
  return {std::move(*o), code::kNone};
}

// --- ListUsers

Outcome<ListUsersOutput> ListUsers(const Context& ctx, const AuthParams& auth, const std::string& marker,
                                   int64_t maxItems, std::string pathPrefix) {
  auto s = current();
  if (!s) return {.Code = code::kNotStarted};
  if (APIErrorCode c = firstFailure(
          {validateMarker(marker), validateMaxItems(maxItems), validatePathPrefixTypeArgument(pathPrefix, false)})) {
    return {.Code = c};
  }
  if (pathPrefix.empty()) pathPrefix = "/";
  Querier q(ctx, s->db());
  if (Error e = checkPermission(*s, q, auth, "iam:ListUsers", "user", pathPrefix, "")) {
    return {.Code = readingFailure(*s, e)};
  }
  const int64_t n = adjustMaxItems(maxItems);
  static const std::string sql = fmt::format(
      "SELECT {} FROM iam_users WHERE path LIKE $1 AND sequence_number > 1 AND ci_name > $2 "
      "ORDER BY ci_name LIMIT $3",
      kUserColumns);
  auto rows = q.Query(sql, likePrefix(pathPrefix), marker, n + 1);
  if (!rows) return {.Code = readingFailure(*s, dbError(rows.error()))};
  auto users = pdb::MapRows<UserModel>(*rows, UserFromRow);
  if (!users) return {.Code = readingFailure(*s, dbError(users.error()))};
  ListUsersOutput out;
  fillPage<UserModel>(*users, n, out, [](const UserModel& u) { return u.CiName; });
  for (const auto& u : *users) {
    auto o = userOutput(q, u);
    if (!o) return {.Code = readingFailure(*s, o.error())};
    out.Users.push_back(std::move(*o));
  }
  return {std::move(out), code::kNone};
}

// --- UpdateUser

APIErrorCode UpdateUser(const Context& ctx, const AuthParams& auth, const std::string& newPath,
                        const std::string& newUserName, const std::string& userName) {
  auto s = current();
  if (!s) return code::kNotStarted;
  if (APIErrorCode c =
          firstFailure({validatePathTypeArgument(newPath, false), validateUserNameTypeArgument(newUserName, false),
                        validateUserNameTypeArgument(userName, true)})) {
    return c;
  }
  return runChanging(*s, ctx, [&](OpTx& op) -> Error {
    const Querier& q = op.q();
    VORERERO_TRY(auto u, targetUser(*s, q, auth, "iam:UpdateUser", userName, true));
    if (newUserName.empty() && newPath.empty()) return {};
    if (CiName(newUserName) == u.CiName && newPath == u.Path) return {};
    const std::string name = newUserName.empty() ? u.Name : newUserName;
    const std::string path = newPath.empty() ? u.Path : newPath;
    VORERERO_RETURN_IF_ERROR(checkPermission(*s, q, auth, "iam:UpdateUser", "user", path, name));
    // A rename may not take a name no new user could have.
    if (CiName(name) != u.CiName && reservedName(name)) return codeError(172);
    const std::string oldArn = u.Arn;
    (void)UpdateUserModel(u, path, name);  // the four columns written below
    VORERERO_RETURN_IF_ERROR(dbFailure(q.Exec(
        "UPDATE iam_users SET arn = $1, name = $2, ci_name = $3, path = $4 WHERE id = $5 AND sequence_number = $6",
        u.Arn, u.Name, u.CiName, u.Path, u.ID, u.UserNumber)));
    return updateResourceBasedPolicies(q, oldArn, u.Arn);
  });
}

// --- DeleteUser

Error deleteLoginProfile(OpTx& op, const UserModel& user) {
  VORERERO_TRY(auto profile, loadLoginProfile(op.q(), user));
  VORERERO_RETURN_IF_ERROR(dbFailure(op.q().Exec("DELETE FROM iam_login_profiles WHERE user_id = $1", user.ID)));
  op.afterCommitDelete([profile](const Context& ctx) { return deletePasswordInfo(ctx, profile); });
  return {};
}

APIErrorCode DeleteUser(const Context& ctx, const AuthParams& auth, const std::string& userName) {
  auto s = current();
  if (!s) return code::kNotStarted;
  if (APIErrorCode c = validateUserNameTypeArgument(userName, true)) return c;
  return runChanging(*s, ctx, [&](OpTx& op) -> Error {
    const Querier& q = op.q();
    VORERERO_TRY(auto u, targetUser(*s, q, auth, "iam:DeleteUser", userName, false));
    VORERERO_TRY(bool inGroups, userInGroups(q, u));
    if (inGroups) return codeError(161);
    VORERERO_TRY(bool attached, userHasAttachedPolicies(q, u));
    if (attached) return codeError(160);
    VORERERO_TRY(bool keys, userHasAccessKeys(q, u));
    if (keys) return codeError(25);
    VORERERO_TRY(bool profile, userHasLoginProfile(q, u));
    if (profile) VORERERO_RETURN_IF_ERROR(deleteLoginProfile(op, u));
    VORERERO_TRY(bool inline_, userHasInlinePolicies(q, u));
    if (inline_) VORERERO_RETURN_IF_ERROR(dbFailure(q.Exec("DELETE FROM iam_user_policies WHERE user_id = $1", u.ID)));
    VORERERO_TRY(bool boundary, userHasPermissionBoundary(q, u));
    if (boundary) {
      VORERERO_RETURN_IF_ERROR(dbFailure(q.Exec("DELETE FROM iam_permissions_boundary WHERE user_id = $1", u.ID)));
    }
    return dbFailure(q.Exec("DELETE FROM iam_users WHERE id = $1", u.ID));
  });
}

// --- Tags

APIErrorCode TagUser(const Context& ctx, const AuthParams& auth, const std::vector<Tag>& tags,
                     const std::string& userName) {
  auto s = current();
  if (!s) return code::kNotStarted;
  if (APIErrorCode c =
          firstFailure({validateTagListTypeArgument(tags, true), validateUserNameTypeArgument(userName, true)})) {
    return c;
  }
  return runChanging(*s, ctx, [&](OpTx& op) -> Error {
    VORERERO_TRY(auto u, targetUser(*s, op.q(), auth, "iam:TagUser", userName, true));
    for (const Tag& t : tags) {
      if (!t.empty()) u.Tags[t.Key] = t.Value;
    }
    return writeTags(op.q(), u);
  });
}

APIErrorCode UntagUser(const Context& ctx, const AuthParams& auth, const std::vector<std::string>& tagKeys,
                       const std::string& userName) {
  auto s = current();
  if (!s) return code::kNotStarted;
  if (APIErrorCode c =
          firstFailure({validateTagKeyListTypeArgument(tagKeys, true), validateUserNameTypeArgument(userName, true)})) {
    return c;
  }
  return runChanging(*s, ctx, [&](OpTx& op) -> Error {
    VORERERO_TRY(auto u, targetUser(*s, op.q(), auth, "iam:UntagUser", userName, true));
    for (const std::string& k : tagKeys) u.Tags.erase(k);
    return writeTags(op.q(), u);
  });
}

// --- Inline policies

APIErrorCode PutUserPolicy(const Context& ctx, const AuthParams& auth, const std::string& policyDocument,
                           const std::string& policyName, const std::string& userName) {
  auto s = current();
  if (!s) return code::kNotStarted;
  if (APIErrorCode c = firstFailure({validatePolicyDocumentTypeArgument(policyDocument, true),
                                     validatePolicyNameTypeArgument(policyName, true),
                                     validateUserNameTypeArgument(userName, true)})) {
    return c;
  }
  return runChanging(*s, ctx, [&](OpTx& op) -> Error {
    const Querier& q = op.q();
    VORERERO_TRY(auto u, targetUser(*s, q, auth, "iam:PutUserPolicy", userName, true));
    auto policy = ParseIdentityPolicy(policyDocument);
    if (!policy) return ServiceError{45, policy.error()};
    VORERERO_TRY(auto doc, PolicyJSON(*policy));
    const int64_t size = static_cast<int64_t>(policyDocument.size());
    VORERERO_TRY(
        auto row,
        q.QueryRow("SELECT EXISTS (SELECT 1 FROM iam_user_policies WHERE user_id = $1 AND name = $2), "
                   "COALESCE((SELECT sum(size) FROM iam_user_policies WHERE user_id = $1 AND name <> $2), 0)::bigint",
                   u.ID, policyName));
    VORERERO_TRY(bool replacing, row.Get<bool>(0));
    VORERERO_TRY(int64_t others, row.Get<int64_t>(1));
    if (others + size > kMaxUserPoliciesBytes) return codeError(48);
    if (replacing) {
      return dbFailure(q.Exec("UPDATE iam_user_policies SET policy = $1, size = $2 WHERE user_id = $3 AND name = $4",
                              doc, size, u.ID, policyName));
    }
    return dbFailure(q.Exec("INSERT INTO iam_user_policies (user_id, name, policy, size) VALUES ($1, $2, $3, $4)", u.ID,
                            policyName, doc, size));
  });
}

Outcome<GetUserPolicyOutput> GetUserPolicy(const Context& ctx, const AuthParams& auth, const std::string& policyName,
                                           const std::string& userName) {
  auto s = current();
  if (!s) return {.Code = code::kNotStarted};
  if (APIErrorCode c = firstFailure(
          {validatePolicyNameTypeArgument(policyName, true), validateUserNameTypeArgument(userName, true)})) {
    return {.Code = c};
  }
  Querier q(ctx, s->db());
  auto u = targetUser(*s, q, auth, "iam:GetUserPolicy", userName, true);
  if (!u) return {.Code = readingFailure(*s, u.error())};
  auto p = loadUserPolicy(q, *u, policyName);
  if (!p) return {.Code = readingFailure(*s, p.error())};
  std::string doc = p->Policy.ToString();
  if (doc.empty()) return {.Code = readingFailure(*s, codeError(code::kServiceFailure))};
  return {GetUserPolicyOutput{doc, p->Name, u->Name}, code::kNone};
}

APIErrorCode DeleteUserPolicy(const Context& ctx, const AuthParams& auth, const std::string& policyName,
                              const std::string& userName) {
  auto s = current();
  if (!s) return code::kNotStarted;
  if (APIErrorCode c = firstFailure(
          {validatePolicyNameTypeArgument(policyName, true), validateUserNameTypeArgument(userName, true)})) {
    return c;
  }
  return runChanging(*s, ctx, [&](OpTx& op) -> Error {
    VORERERO_TRY(auto u, targetUser(*s, op.q(), auth, "iam:DeleteUserPolicy", userName, false));
    auto r = op.q().Exec("DELETE FROM iam_user_policies WHERE user_id = $1 AND name = $2", u.ID, policyName);
    if (!r) return dbError(r.error());
    return *r == 0 ? codeError(50) : Error();
  });
}

Outcome<ListUserPoliciesOutput> ListUserPolicies(const Context& ctx, const AuthParams& auth, const std::string& marker,
                                                 int64_t maxItems, const std::string& userName) {
  auto s = current();
  if (!s) return {.Code = code::kNotStarted};
  if (APIErrorCode c = firstFailure(
          {validateMarker(marker), validateMaxItems(maxItems), validateUserNameTypeArgument(userName, true)})) {
    return {.Code = c};
  }
  Querier q(ctx, s->db());
  auto u = loadUserByName(q, userName);
  if (!u) return {.Code = readingFailure(*s, u.error())};
  if (Error e = checkPermission(*s, q, auth, "iam:ListUserPolicies", "user", u->Path, u->Name)) {
    return {.Code = readingFailure(*s, e)};
  }
  const int64_t n = adjustMaxItems(maxItems);
  auto rows = q.Query("SELECT name FROM iam_user_policies WHERE user_id = $1 AND name > $2 ORDER BY name LIMIT $3",
                      u->ID, marker, n + 1);
  if (!rows) return {.Code = readingFailure(*s, dbError(rows.error()))};
  auto names = pdb::MapRows<std::string>(*rows, [](const pdb::Row& r) { return r.Get<std::string>(0); });
  if (!names) return {.Code = readingFailure(*s, dbError(names.error()))};
  ListUserPoliciesOutput out;
  fillPage<std::string>(*names, n, out, [](const std::string& name) { return name; });
  out.PolicyNames = std::move(*names);
  return {std::move(out), code::kNone};
}

// --- Permissions boundary

APIErrorCode PutUserPermissionsBoundary(const Context& ctx, const AuthParams& auth,
                                        const std::string& permissionsBoundary, const std::string& userName) {
  auto s = current();
  if (!s) return code::kNotStarted;
  if (APIErrorCode c = firstFailure(
          {validatePolicyArnTypeArgument(permissionsBoundary, true), validateUserNameTypeArgument(userName, true)})) {
    return c;
  }
  return runChanging(*s, ctx, [&](OpTx& op) -> Error {
    const Querier& q = op.q();
    VORERERO_TRY(auto u, loadUserByName(q, userName));
    if (u.IsAdmin()) return refused();
    VORERERO_TRY(auto policy, loadManagedPolicyByArn(q, permissionsBoundary));
    VORERERO_RETURN_IF_ERROR(checkPermission(*s, q, auth, "iam:PutUserPermissionsBoundary", "user", u.Path, u.Name));
    VORERERO_RETURN_IF_ERROR(
        checkPermission(*s, q, auth, "iam:PutUserPermissionsBoundary", "policy", policy.Path, policy.Name));
    return dbFailure(
        q.Exec("INSERT INTO iam_permissions_boundary (user_id, policy_id) VALUES ($1, $2) "
               "ON CONFLICT (user_id) DO UPDATE SET policy_id = EXCLUDED.policy_id",
               u.ID, policy.ID));
  });
}

APIErrorCode DeleteUserPermissionsBoundary(const Context& ctx, const AuthParams& auth, const std::string& userName) {
  auto s = current();
  if (!s) return code::kNotStarted;
  if (APIErrorCode c = validateUserNameTypeArgument(userName, true)) return c;
  return runChanging(*s, ctx, [&](OpTx& op) -> Error {
    VORERERO_TRY(auto u, targetUser(*s, op.q(), auth, "iam:DeleteUserPermissionsBoundary", userName, false));
    return dbFailure(op.q().Exec("DELETE FROM iam_permissions_boundary WHERE user_id = $1", u.ID));
  });
}

}  // namespace vorerero::iamsys
