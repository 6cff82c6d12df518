// User operations: create, read, list, rename, delete, tags, inline
// policies and the permissions boundary.
#include <fmt/format.h>

#include "pkg/iamsys/bucket_policy_store.h"
#include "pkg/iamsys/credentials.h"
#include "pkg/iamsys/operation_support.h"

namespace vorerero::iamsys {

using namespace models;

namespace {

// What putInlinePolicy and inlinePolicyNames need to work on users. The 2048 bytes bound the sum
// of one user's documents, not a single one, and 48 is the code answered beyond that. Table and
// column are formatted into the SQL text, so they must stay constants.
constexpr inlinePolicies kUserPolicies{"iam_user_policies", "user_id", 2048, 48};

// Compares in the CiName form, the same one the ci_name column holds, so the test agrees with the
// uniqueness check in CreateUser. Whole names are compared: "admin2" is not reserved.
bool reservedName(std::string_view name) {
  std::string n = CiName(name);
  return n == "root" || n == "admin" || n == "administrator";
}

// Like the three probes below, asks with EXISTS, which gives one row either way: "none" arrives as
// false and not as a missing row, and an error means the query itself failed.
Result<bool> userHasInlinePolicies(const Querier& q, const UserModel& u) {
  return exists(q, "SELECT EXISTS (SELECT 1 FROM iam_user_policies WHERE user_id = $1)", u.ID);
}

// A true answer stops DeleteUser with code 160; the attachment is not removed for the caller.
Result<bool> userHasAttachedPolicies(const Querier& q, const UserModel& u) {
  return exists(q, "SELECT EXISTS (SELECT 1 FROM iam_managed_policy_users WHERE user_id = $1)", u.ID);
}

Result<bool> userHasPermissionBoundary(const Querier& q, const UserModel& u) {
  return exists(q, "SELECT EXISTS (SELECT 1 FROM iam_permissions_boundary WHERE user_id = $1)", u.ID);
}

// A true answer stops DeleteUser with code 161, before its other conditions are looked at.
Result<bool> userInGroups(const Querier& q, const UserModel& u) {
  return exists(q, "SELECT EXISTS (SELECT 1 FROM iam_group_members WHERE user_id = $1)", u.ID);
}

// Overwrites the whole column. The model must therefore hold the user's full tag set, loaded and
// then edited; passing just the changed tags would drop the others.
Error writeTags(const Querier& q, const UserModel& u) {
  return dbFailure(q.Exec("UPDATE iam_users SET tags = $1 WHERE id = $2", pdb::Json{TagsJSON(u.Tags)}, u.ID));
}

// Load the user, refuse the administrator, check the permission.
Result<UserModel> targetUser(const service& s, const Querier& q, const AuthParams& auth, std::string_view action,
                             const std::string& name, bool adminFirst) {
  // Loading comes before the permission check because the check needs the stored path and name of
  // the user.
  VORERERO_TRY(auto u, loadUserByName(q, name));
  // With adminFirst the administrator is refused whatever the caller's permissions are. Without
  // it, a caller lacking the permission gets that error instead, and the test after the check
  // refuses the rest.
  if (adminFirst && u.IsAdmin()) return Unexpected(refused());
  VORERERO_RETURN_IF_ERROR(checkPermission(s, q, auth, action, "user", u.Path, u.Name));
  if (u.IsAdmin()) return Unexpected(refused());
  return u;
}

}  // namespace

// Builds the reply from the model plus a look-up of the login profile. The boundary is not looked
// up: the caller passes its ARN, and without one the field stays unset, as in the entries of
// ListUsers.
Result<UserOutput> userOutput(const Querier& q, const UserModel& u, const std::string& boundaryArn) {
  UserOutput o{.Arn = u.Arn, .CreateDate = u.CreateDate, .Path = u.Path, .UserID = u.AWSID, .UserName = u.Name};
  // A user without tags gets no tag list at all, rather than an empty one.
  if (!u.Tags.empty()) {
    o.Tags.emplace();
    for (const auto& [k, v] : u.Tags) o.Tags->push_back({k, v});
  }
  // Having no login profile is a normal state, so it is probed first; PasswordLastUsed then stays
  // unset and the reply does not fail.
  VORERERO_TRY(bool hasProfile, userHasLoginProfile(q, u));
  if (hasProfile) {
    VORERERO_TRY(auto p, loadLoginProfile(q, u));
    o.PasswordLastUsed = p.PasswordLastUsedDate;
  }
  if (!boundaryArn.empty())
    o.PermissionsBoundary = AttachedPermissionsBoundaryOutput{boundaryArn, "PermissionsBoundaryPolicy"};
  return o;
}

// Finds one inline policy by its exact name, with no CiName folding as there is for user names.
// Code 50 means this user has no policy of that name.
Result<UserPolicyModel> loadUserPolicy(const Querier& q, const UserModel& user, const std::string& name) {
  static const std::string sql =
      fmt::format("SELECT {} FROM iam_user_policies WHERE user_id = $1 AND name = $2", kUserPolicyColumns);
  VORERERO_TRY(auto rows, dbResult(q.Query(sql, user.ID, name)));
  if (rows.empty()) return Unexpected(codeError(50));
  return dbResult(UserPolicyFromRow(rows[0]));
}

// Creates the owner's policy or replaces the one of the same name. Parsing and the size limit come
// before the write, so a refused document leaves the stored policies as they were.
Error putInlinePolicy(const Querier& q, const inlinePolicies& where, const UUID& owner, const std::string& name,
                      const std::string& document) {
  auto policy = ParseIdentityPolicy(document);
  if (!policy) return ServiceError{45, policy.error()};
  VORERERO_TRY(auto doc, PolicyJSON(*policy));
  // The size is that of the text as sent, not of the parsed form that is stored. The same number
  // goes into the size column, so later sums count in the same measure.
  const int64_t size = static_cast<int64_t>(document.size());
  // One query gives both facts: whether the name exists, and how many bytes the owner's other
  // policies take. Leaving out the same name keeps a replacement from being counted twice. The sum
  // over no rows is NULL, hence COALESCE, and the cast fixes the type read as int64_t below.
  VORERERO_TRY(auto row,
               q.QueryRow(fmt::format("SELECT EXISTS (SELECT 1 FROM {0} WHERE {1} = $1 AND name = $2), "
                                      "COALESCE((SELECT sum(size) FROM {0} WHERE {1} = $1 AND name <> $2), 0)::bigint",
                                      where.table, where.ownerColumn),
                          owner, name));
  VORERERO_TRY(bool replacing, row.Get<bool>(0));
  VORERERO_TRY(int64_t others, row.Get<int64_t>(1));
  // Reaching the limit exactly is allowed. With 2048 and 1500 bytes in other policies, a document
  // of 548 passes and one of 549 is refused. If a user holds two policies of 1000 bytes, replacing
  // one leaves room for 1048.
  if (others + size > where.maxBytes) return codeError(where.tooLarge);
  if (replacing) {
    return dbFailure(q.Exec(
        fmt::format("UPDATE {} SET policy = $1, size = $2 WHERE {} = $3 AND name = $4", where.table, where.ownerColumn),
        doc, size, owner, name));
  }
  return dbFailure(q.Exec(
      fmt::format("INSERT INTO {} ({}, name, policy, size) VALUES ($1, $2, $3, $4)", where.table, where.ownerColumn),
      owner, name, doc, size));
}

// Pages by name instead of by offset: the marker is the last name already seen, and the rows after
// it follow in the same order. Policies added or removed between two calls do not shift the page.
// Callers pass a limit one above the page size.
Result<std::vector<std::string>> inlinePolicyNames(const Querier& q, const inlinePolicies& where, const UUID& owner,
                                                   const std::string& marker, int64_t limit) {
  VORERERO_TRY(auto rows, dbResult(q.Query(fmt::format("SELECT name FROM {} WHERE {} = $1 AND name > $2 ORDER BY name "
                                                       "LIMIT $3",
                                                       where.table, where.ownerColumn),
                                           owner, marker, limit)));
  return dbResult(pdb::MapRows<std::string>(rows, [](const pdb::Row& r) { return r.Get<std::string>(0); }));
}

// --- CreateUser

Answer<CreateUserOutput> CreateUser(const Context& ctx, const AuthParams& auth, std::string path,
                                    const std::string& permissionsBoundary, const std::vector<Tag>& tags,
                                    const std::string& userName) {
  return changing(
      ctx,
      {validatePathTypeArgument(path, false), validatePolicyArnTypeArgument(permissionsBoundary, false),
       validateTagListTypeArgument(tags, false), validateUserNameTypeArgument(userName, true)},
      [&](const service& s, OpTx& op) -> Result<CreateUserOutput> {
        const Querier& q = op.q();
        // Done before the permission check, so that the path checked is also the path stored.
        if (path.empty()) path = "/";
        // There is no row yet, so the permission is checked against the path and name the new user
        // would have.
        VORERERO_RETURN_IF_ERROR(checkPermission(s, q, auth, "iam:CreateUser", "user", path, userName));
        TagMap tagMap;
        for (const Tag& t : tags) {
          if (t.empty()) continue;
          // emplace does not overwrite, so a repeated key is caught here and answered with code
          // 148, even when both values are equal.
          if (!tagMap.emplace(t.Key, t.Value).second) return Unexpected(codeError(148));
        }
        if (reservedName(userName)) return Unexpected(codeError(172));
        // Compares ci_name, so two names with the same CiName form count as one. Asking first lets
        // the caller get code 23 instead of a database error from the insert.
        VORERERO_TRY(bool taken,
                     exists(q, "SELECT EXISTS (SELECT 1 FROM iam_users WHERE ci_name = $1)", CiName(userName)));
        if (taken) return Unexpected(codeError(23));
        UserModel u = NewUserModel(userName, path, std::move(tagMap));
        VORERERO_RETURN_IF_ERROR(dbFailure(
            q.Exec("INSERT INTO iam_users (id, awsid, arn, name, path, tags, create_date, ci_name) "
                   "VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
                   u.ID, u.AWSID, u.Arn, u.Name, u.Path, pdb::Json{TagsJSON(u.Tags)}, u.CreateDate, u.CiName)));
        // The user row goes in first because the boundary row refers to its ID. An ARN that
        // matches no policy therefore fails after that insert, and the operation's transaction has
        // to take the row back.
        if (!permissionsBoundary.empty()) {
          VORERERO_TRY(auto policy, loadManagedPolicyByArn(q, permissionsBoundary));
          VORERERO_RETURN_IF_ERROR(dbFailure(
              q.Exec("INSERT INTO iam_permissions_boundary (user_id, policy_id) VALUES ($1, $2)", u.ID, policy.ID)));
        }
        return userOutput(q, u, permissionsBoundary);
      });
}

// --- GetUser

Answer<GetUserOutput> GetUser(const Context& ctx, const AuthParams& auth, const std::string& userName) {
  return reading(ctx, {validateUserNameTypeArgument(userName, false)},
                 [&](const service& s, const Querier& q) -> Result<GetUserOutput> {
                   VORERERO_TRY(auto u, targetUser(s, q, auth, "iam:GetUser", userName, true));
                   // The boundary the user has, named in the reply.
                   VORERERO_TRY(auto rows, dbResult(q.Query("SELECT p.arn FROM iam_permissions_boundary b JOIN "
                                                            "iam_managed_policies p ON p.id = b.policy_id WHERE "
                                                            "b.user_id = $1",
                                                            u.ID)));
                   // Stays empty for a user without a boundary, and userOutput then leaves the
                   // field out.
                   std::string boundary;
                   if (!rows.empty()) boundary = rows[0].Get<std::string>(0).value_or("");
                   return userOutput(q, u, boundary);
                 });
}

// --- ListUsers

Answer<ListUsersOutput> ListUsers(const Context& ctx, const AuthParams& auth, const std::string& marker,
                                  int64_t maxItems, std::string pathPrefix) {
  return reading(
      ctx, {validateMarker(marker), validateMaxItems(maxItems), validatePathPrefixTypeArgument(pathPrefix, false)},
      [&](const service& s, const Querier& q) -> Result<ListUsersOutput> {
        if (pathPrefix.empty()) pathPrefix = "/";
        // One check covers the whole listing: it names the path prefix and no user, and the users
        // found are not checked one by one.
        VORERERO_RETURN_IF_ERROR(checkPermission(s, q, auth, "iam:ListUsers", "user", pathPrefix, ""));
        const int64_t n = adjustMaxItems(maxItems);
        // The filter, the order and the marker comparison must all use ci_name for the pages to
        // join up. The row with sequence number 1 is left out of the list.
        static const std::string sql = fmt::format(
            "SELECT {} FROM iam_users WHERE path LIKE $1 AND sequence_number > 1 AND ci_name > $2 "
            "ORDER BY ci_name LIMIT $3",
            kUserColumns);
        // Asks for one row more than the page holds, so that fillPage can tell whether more
        // follow: for a page of 100 it asks for 101, and a 101st row means another page.
        VORERERO_TRY(auto rows, dbResult(q.Query(sql, likePrefix(pathPrefix), marker, n + 1)));
        VORERERO_TRY(auto users, dbResult(pdb::MapRows<UserModel>(rows, UserFromRow)));
        ListUsersOutput out;
        // The marker has to be the CiName, as the query compares it with ci_name. Taken from Name,
        // it could skip or repeat users.
        fillPage<UserModel>(users, n, out, [](const UserModel& u) { return u.CiName; });
        for (const auto& u : users) {
          VORERERO_TRY(auto o, userOutput(q, u));
          out.Users.push_back(std::move(o));
        }
        return out;
      });
}

// --- UpdateUser

APIErrorCode UpdateUser(const Context& ctx, const AuthParams& auth, const std::string& newPath,
                        const std::string& newUserName, const std::string& userName) {
  return changing(
      ctx,
      {validatePathTypeArgument(newPath, false), validateUserNameTypeArgument(newUserName, false),
       validateUserNameTypeArgument(userName, true)},
      [&](const service& s, OpTx& op) -> Error {
        const Querier& q = op.q();
        VORERERO_TRY(auto u, targetUser(s, q, auth, "iam:UpdateUser", userName, true));
        // With neither a new name nor a new path there is nothing to change, and the call succeeds
        // without a write.
        if (newUserName.empty() && newPath.empty()) return {};
        if (CiName(newUserName) == u.CiName && newPath == u.Path) return {};
        // An empty argument means "keep": renaming "bob" in "/dev/" to "rob" with no new path
        // gives "rob" in "/dev/".
        const std::string name = newUserName.empty() ? u.Name : newUserName;
        const std::string path = newPath.empty() ? u.Path : newPath;
        // The second of two checks. targetUser checked the user where it is now, this one checks
        // where it would end up, so a move from "/dev/" to "/ops/" needs the permission on both.
        VORERERO_RETURN_IF_ERROR(checkPermission(s, q, auth, "iam:UpdateUser", "user", path, name));
        // A rename may not take a name no new user could have.
        if (CiName(name) != u.CiName && reservedName(name)) return codeError(172);
        // Copied before UpdateUserModel changes the model, because the last step needs the old ARN
        // next to the new one.
        const std::string oldArn = u.Arn;
        (void)UpdateUserModel(u, path, name);  // the four columns written below
        VORERERO_RETURN_IF_ERROR(dbFailure(q.Exec(
            "UPDATE iam_users SET arn = $1, name = $2, ci_name = $3, path = $4 WHERE id = $5 AND sequence_number = $6",
            u.Arn, u.Name, u.CiName, u.Path, u.ID, u.UserNumber)));
        // Runs through the operation's own Querier, so its statements share the transaction of the
        // rename.
        return updateResourceBasedPolicies(q, oldArn, u.Arn);
      });
}

// --- DeleteUser

Error deleteLoginProfile(OpTx& op, const UserModel& user) {
  // Read before the row is deleted, since the clean-up after the commit still needs the profile to
  // find the password record.
  VORERERO_TRY(auto profile, loadLoginProfile(op.q(), user));
  VORERERO_RETURN_IF_ERROR(dbFailure(op.q().Exec("DELETE FROM iam_login_profiles WHERE user_id = $1", user.ID)));
  // The password record is deleted only after the commit; done earlier, a rollback would bring
  // back a profile whose password is gone. The lambda holds its own copy of the profile because
  // this function has returned by the time it runs.
  op.afterCommitDelete([profile](const Context& ctx) { return deletePasswordInfo(ctx, profile); });
  return {};
}

// Group memberships, attached policies and access keys block the deletion, and the first one found
// decides the code: a user in a group who also has keys gets 161, not 25. The login profile,
// inline policies and boundary go with the user. The blocking tests come before any delete.
APIErrorCode DeleteUser(const Context& ctx, const AuthParams& auth, const std::string& userName) {
  return changing(ctx, {validateUserNameTypeArgument(userName, true)}, [&](const service& s, OpTx& op) -> Error {
    const Querier& q = op.q();
    VORERERO_TRY(auto u, targetUser(s, q, auth, "iam:DeleteUser", userName, false));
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
    // Last, because the rows removed above refer to this one by user_id.
    return dbFailure(q.Exec("DELETE FROM iam_users WHERE id = $1", u.ID));
  });
}

// --- Tags

APIErrorCode TagUser(const Context& ctx, const AuthParams& auth, const std::vector<Tag>& tags,
                     const std::string& userName) {
  return changing(ctx, {validateTagListTypeArgument(tags, true), validateUserNameTypeArgument(userName, true)},
                  [&](const service& s, OpTx& op) -> Error {
                    VORERERO_TRY(auto u, targetUser(s, op.q(), auth, "iam:TagUser", userName, true));
                    // Merges into the loaded tags: with a=1 and b=2 stored, sending a=3 leaves a=3
                    // and b=2. Where CreateUser answers a repeated key with code 148, this loop
                    // lets the later value win.
                    for (const Tag& t : tags) {
                      if (!t.empty()) u.Tags[t.Key] = t.Value;
                    }
                    return writeTags(op.q(), u);
                  });
}

APIErrorCode UntagUser(const Context& ctx, const AuthParams& auth, const std::vector<std::string>& tagKeys,
                       const std::string& userName) {
  return changing(ctx, {validateTagKeyListTypeArgument(tagKeys, true), validateUserNameTypeArgument(userName, true)},
                  [&](const service& s, OpTx& op) -> Error {
                    VORERERO_TRY(auto u, targetUser(s, op.q(), auth, "iam:UntagUser", userName, true));
                    // Erasing a key the user does not have does nothing, so unknown keys are no
                    // error.
                    for (const std::string& k : tagKeys) u.Tags.erase(k);
                    return writeTags(op.q(), u);
                  });
}

// --- Inline policies

APIErrorCode PutUserPolicy(const Context& ctx, const AuthParams& auth, const std::string& policyDocument,
                           const std::string& policyName, const std::string& userName) {
  return changing(ctx,
                  {validatePolicyDocumentTypeArgument(policyDocument, true),
                   validatePolicyNameTypeArgument(policyName, true), validateUserNameTypeArgument(userName, true)},
                  [&](const service& s, OpTx& op) -> Error {
                    const Querier& q = op.q();
                    VORERERO_TRY(auto u, targetUser(s, q, auth, "iam:PutUserPolicy", userName, true));
                    return putInlinePolicy(q, kUserPolicies, u.ID, policyName, policyDocument);
                  });
}

Answer<GetUserPolicyOutput> GetUserPolicy(const Context& ctx, const AuthParams& auth, const std::string& policyName,
                                          const std::string& userName) {
  return reading(ctx, {validatePolicyNameTypeArgument(policyName, true), validateUserNameTypeArgument(userName, true)},
                 [&](const service& s, const Querier& q) -> Result<GetUserPolicyOutput> {
                   VORERERO_TRY(auto u, targetUser(s, q, auth, "iam:GetUserPolicy", userName, true));
                   VORERERO_TRY(auto p, loadUserPolicy(q, u, policyName));
                   // The text is produced again from the stored policy, so it need not match the
                   // sent document character for character. An empty result is treated as a
                   // failure to render it, not as an empty policy.
                   std::string doc = p.Policy.ToString();
                   if (doc.empty()) return Unexpected(codeError(code::kServiceFailure));
                   return GetUserPolicyOutput{doc, p.Name, u.Name};
                 });
}

APIErrorCode DeleteUserPolicy(const Context& ctx, const AuthParams& auth, const std::string& policyName,
                              const std::string& userName) {
  return changing(ctx, {validatePolicyNameTypeArgument(policyName, true), validateUserNameTypeArgument(userName, true)},
                  [&](const service& s, OpTx& op) -> Error {
                    VORERERO_TRY(auto u, targetUser(s, op.q(), auth, "iam:DeleteUserPolicy", userName, false));
                    // The number of deleted rows tells whether the policy existed, which saves a
                    // look-up beforehand: 0 becomes code 50.
                    VORERERO_TRY(int64_t deleted,
                                 dbResult(op.q().Exec("DELETE FROM iam_user_policies WHERE user_id = $1 AND name = $2",
                                                      u.ID, policyName)));
                    return deleted == 0 ? codeError(50) : Error();
                  });
}

Answer<ListUserPoliciesOutput> ListUserPolicies(const Context& ctx, const AuthParams& auth, const std::string& marker,
                                                int64_t maxItems, const std::string& userName) {
  return reading(
      ctx, {validateMarker(marker), validateMaxItems(maxItems), validateUserNameTypeArgument(userName, true)},
      [&](const service& s, const Querier& q) -> Result<ListUserPoliciesOutput> {
        // Loads the user directly instead of through targetUser, so the administrator is not
        // refused here and the permission alone decides.
        VORERERO_TRY(auto u, loadUserByName(q, userName));
        VORERERO_RETURN_IF_ERROR(checkPermission(s, q, auth, "iam:ListUserPolicies", "user", u.Path, u.Name));
        const int64_t n = adjustMaxItems(maxItems);
        VORERERO_TRY(auto names, inlinePolicyNames(q, kUserPolicies, u.ID, marker, n + 1));
        ListUserPoliciesOutput out;
        // The name itself is the marker, matching the comparison in inlinePolicyNames. The names
        // move into the reply only after fillPage has worked on them.
        fillPage<std::string>(names, n, out, [](const std::string& name) { return name; });
        out.PolicyNames = std::move(names);
        return out;
      });
}

// --- Permissions boundary

APIErrorCode PutUserPermissionsBoundary(const Context& ctx, const AuthParams& auth,
                                        const std::string& permissionsBoundary, const std::string& userName) {
  return changing(
      ctx, {validatePolicyArnTypeArgument(permissionsBoundary, true), validateUserNameTypeArgument(userName, true)},
      [&](const service& s, OpTx& op) -> Error {
        const Querier& q = op.q();
        VORERERO_TRY(auto u, loadUserByName(q, userName));
        if (u.IsAdmin()) return refused();
        // Loaded before the permission checks because the second one needs the policy's path and
        // name. The caller must hold the permission on both the user and the policy used as
        // boundary.
        VORERERO_TRY(auto policy, loadManagedPolicyByArn(q, permissionsBoundary));
        VORERERO_RETURN_IF_ERROR(checkPermission(s, q, auth, "iam:PutUserPermissionsBoundary", "user", u.Path, u.Name));
        VORERERO_RETURN_IF_ERROR(
            checkPermission(s, q, auth, "iam:PutUserPermissionsBoundary", "policy", policy.Path, policy.Name));
        // A user has at most one boundary, so a second call replaces the first one's policy. ON
        // CONFLICT needs the unique key on user_id to do so.
        return dbFailure(
            q.Exec("INSERT INTO iam_permissions_boundary (user_id, policy_id) VALUES ($1, $2) "
                   "ON CONFLICT (user_id) DO UPDATE SET policy_id = EXCLUDED.policy_id",
                   u.ID, policy.ID));
      });
}

APIErrorCode DeleteUserPermissionsBoundary(const Context& ctx, const AuthParams& auth, const std::string& userName) {
  return changing(ctx, {validateUserNameTypeArgument(userName, true)}, [&](const service& s, OpTx& op) -> Error {
    VORERERO_TRY(auto u, targetUser(s, op.q(), auth, "iam:DeleteUserPermissionsBoundary", userName, false));
    // The number of deleted rows is not looked at, unlike in DeleteUserPolicy, so a user without a
    // boundary is no special case.
    return dbFailure(op.q().Exec("DELETE FROM iam_permissions_boundary WHERE user_id = $1", u.ID));
  });
}

}  // namespace vorerero::iamsys
