// Group operations: create, read with a page of members, list, rename,
// delete, inline policies and membership.
#include <fmt/format.h>

#include "pkg/iamsys/operation_support.h"

namespace vorerero::iamsys {

using namespace models;

namespace {

// Table, owner column, size limit in bytes and the code answered beyond it. The limit covers the
// group's policies together: one policy of 5120 bytes fits, and a second one then answers 49.
constexpr inlinePolicies kGroupPolicies{"iam_group_policies", "group_id", 5120, 49};

// Positional, so the order here must follow GroupOutput's fields.
GroupOutput groupOutput(const GroupModel& g) { return {g.Arn, g.CreateDate, g.AWSID, g.Name, g.Path}; }

// Load the group and check the permission on it.
Result<GroupModel> targetGroup(const service& s, const Querier& q, const AuthParams& auth, std::string_view action,
                               const std::string& name) {
  // The load comes first because the permission is checked on the stored path and name, not on the
  // caller's spelling. A missing group therefore answers its own code, 22, before any permission
  // is looked at.
  VORERERO_TRY(auto g, loadGroupByName(q, name));
  VORERERO_RETURN_IF_ERROR(checkPermission(s, q, auth, action, "group", g.Path, g.Name));
  return g;
}

// The group, then the user (never the administrator), both checked.
Result<std::pair<GroupModel, UserModel>> membership(const service& s, const Querier& q, const AuthParams& auth,
                                                    std::string_view action, const std::string& groupName,
                                                    const std::string& userName) {
  // Both checks use the same action on different resources: a caller allowed on the group but not
  // on the user is still refused with 164.
  VORERERO_TRY(auto g, targetGroup(s, q, auth, action, groupName));
  VORERERO_TRY(auto u, loadUserByName(q, userName));
  // Decided before the permission check, so no policy can allow it; the administrator adding
  // himself to a group gets 164 as well.
  if (u.IsAdmin()) return Unexpected(refused());
  VORERERO_RETURN_IF_ERROR(checkPermission(s, q, auth, action, "user", u.Path, u.Name));
  return std::pair{std::move(g), std::move(u)};
}

// The arguments become $1, $2 and so on in the order given. Errors come back as the database layer
// made them, which is why callers wrap the call in dbResult.
template <class... A>
Result<std::vector<GroupModel>> groupRows(const Querier& q, std::string_view sql, const A&... args) {
  VORERERO_TRY(auto rows, q.Query(sql, args...));
  return pdb::MapRows<GroupModel>(rows, GroupFromRow);
}

}  // namespace

// The resource checked is the user; the permission on the groups listed is not asked for.
Answer<ListGroupsForUserOutput> ListGroupsForUser(const Context& ctx, const AuthParams& auth, const std::string& marker,
                                                  int64_t maxItems, const std::string& userName) {
  return reading(
      ctx, {validateMarker(marker), validateMaxItems(maxItems), validateUserNameTypeArgument(userName, true)},
      [&](const service& s, const Querier& q) -> Result<ListGroupsForUserOutput> {
        VORERERO_TRY(auto u, loadUserByName(q, userName));
        if (u.IsAdmin()) return Unexpected(refused());
        VORERERO_RETURN_IF_ERROR(checkPermission(s, q, auth, "iam:ListGroupsForUser", "user", u.Path, u.Name));
        // Zero means 1000 here, where the other listings pass 0 straight to adjustMaxItems and get
        // 100. Other values are treated alike: 5 stays 5, 2000 becomes 1000.
        const int64_t n = adjustMaxItems(maxItems == 0 ? 1000 : maxItems);
        // Built once on first use. Only the fixed column list is formatted in; the caller's values
        // travel as parameters.
        static const std::string sql = fmt::format(
            "SELECT {} FROM iam_groups WHERE id IN (SELECT group_id FROM iam_group_members WHERE user_id = $1) "
            "AND name > $2 ORDER BY name LIMIT $3",
            kGroupColumns);
        // One row more than the page holds is asked for, and its presence is how fillPage knows
        // that another page follows.
        VORERERO_TRY(auto groups, dbResult(groupRows(q, sql, u.ID, marker, n + 1)));
        ListGroupsForUserOutput out;
        // Must run before the loop below, as it cuts the extra row. The marker has to be the
        // column the query filters and sorts by, or the next page would skip or repeat groups.
        fillPage<GroupModel>(groups, n, out, [](const GroupModel& g) { return g.Name; });
        for (const auto& g : groups) out.Groups.push_back(groupOutput(g));
        return out;
      });
}

Answer<CreateGroupOutput> CreateGroup(const Context& ctx, const AuthParams& auth, const std::string& groupName,
                                      std::string path) {
  return changing(ctx, {validateGroupNameTypeArgument(groupName, true), validatePathTypeArgument(path, false)},
                  [&](const service& s, OpTx& op) -> Result<CreateGroupOutput> {
                    const Querier& q = op.q();
                    // The default is set before the permission check, so the path that is checked
                    // is also the one stored.
                    if (path.empty()) path = "/";
                    // There is no row to load yet, so the check is on the requested path and name.
                    VORERERO_RETURN_IF_ERROR(checkPermission(s, q, auth, "iam:CreateGroup", "group", path, groupName));
                    // Compared by CiName, so "Admins" is taken once "admins" exists. Asking first
                    // gives the clash a code of its own, 24; one found only by the database would
                    // answer as a database failure.
                    VORERERO_TRY(bool taken, exists(q, "SELECT EXISTS (SELECT 1 FROM iam_groups WHERE ci_name = $1)",
                                                    CiName(groupName)));
                    if (taken) return Unexpected(codeError(24));
                    GroupModel g = NewGroupModel(groupName, path);
                    VORERERO_RETURN_IF_ERROR(dbFailure(
                        q.Exec("INSERT INTO iam_groups (id, awsid, arn, ci_name, name, path, create_date) VALUES "
                               "($1,$2,$3,$4,$5,$6,$7)",
                               g.ID, g.AWSID, g.Arn, g.CiName, g.Name, g.Path, g.CreateDate)));
                    // Answered from the model just inserted, without reading the row back.
                    return groupOutput(g);
                  });
}

Answer<GetGroupOutput> GetGroup(const Context& ctx, const AuthParams& auth, const std::string& groupName,
                                const std::string& marker, int64_t maxItems) {
  return reading(
      ctx, {validateGroupNameTypeArgument(groupName, true), validateMarker(marker), validateMaxItems(maxItems)},
      [&](const service& s, const Querier& q) -> Result<GetGroupOutput> {
        VORERERO_TRY(auto g, targetGroup(s, q, auth, "iam:GetGroup", groupName));
        const int64_t n = adjustMaxItems(maxItems);
        // The marker is exclusive: with "Bob" as marker the page starts at the first name after
        // it.
        static const std::string sql = fmt::format(
            "SELECT {} FROM iam_users WHERE id IN (SELECT user_id FROM iam_group_members WHERE group_id = $1) "
            "AND name > $2 ORDER BY name LIMIT $3",
            kUserColumns);
        // The member listing's failures are answered without a log entry.
        auto rows = q.Query(sql, g.ID, marker, n + 1);
        // The bare code replaces the database's error, so its text goes no further; the mark then
        // makes readingFailure skip the log. The row mapping below fails the same way.
        if (!rows) return Unexpected(unlogged(codeError(code::kDatabase)));
        auto users = pdb::MapRows<UserModel>(*rows, UserFromRow);
        if (!users) return Unexpected(unlogged(codeError(code::kDatabase)));
        // The page lives in the nested Members, so fillPage sets IsTruncated and Marker there and
        // not on the group.
        GetGroupOutput out{groupOutput(g), {}};
        fillPage<UserModel>(*users, n, out.Members, [](const UserModel& u) { return u.Name; });
        for (const auto& u : *users) {
          auto o = userOutput(q, u);
          // One user that cannot be rendered fails the whole answer; no partial page is returned.
          // Unlike the two failures above, this one keeps its own code.
          if (!o) return Unexpected(unlogged(o.error()));
          out.Members.Users.push_back(std::move(*o));
        }
        return out;
      });
}

Answer<ListGroupsOutput> ListGroups(const Context& ctx, const AuthParams& auth, const std::string& marker,
                                    int64_t maxItems, std::string pathPrefix) {
  return reading(
      ctx, {validateMarker(marker), validateMaxItems(maxItems), validatePathPrefixTypeArgument(pathPrefix, false)},
      [&](const service& s, const Querier& q) -> Result<ListGroupsOutput> {
        if (pathPrefix.empty()) pathPrefix = "/";
        // Checked once, on the path prefix with an empty name. The groups found are not checked
        // one by one.
        VORERERO_RETURN_IF_ERROR(checkPermission(s, q, auth, "iam:ListGroups", "group", pathPrefix, ""));
        const int64_t n = adjustMaxItems(maxItems);
        static const std::string sql = fmt::format(
            "SELECT {} FROM iam_groups WHERE path LIKE $1 AND ci_name > $2 ORDER BY ci_name LIMIT $3", kGroupColumns);
        // An empty prefix has become "/" and so the pattern "/%". Paging goes by ci_name here, so
        // the order does not depend on the case of the names.
        VORERERO_TRY(auto groups, dbResult(groupRows(q, sql, likePrefix(pathPrefix), marker, n + 1)));
        ListGroupsOutput out;
        // The marker is the CiName, not the displayed name, to match the query's filter and order.
        fillPage<GroupModel>(groups, n, out, [](const GroupModel& g) { return g.CiName; });
        for (const auto& g : groups) out.Groups.push_back(groupOutput(g));
        return out;
      });
}

APIErrorCode UpdateGroup(const Context& ctx, const AuthParams& auth, const std::string& groupName,
                         const std::string& newGroupName, const std::string& newPath) {
  return changing(
      ctx,
      {validateGroupNameTypeArgument(groupName, true), validateGroupNameTypeArgument(newGroupName, false),
       validatePathTypeArgument(newPath, false)},
      [&](const service& s, OpTx& op) -> Error {
        const Querier& q = op.q();
        // The permission is asked for twice: here on the group as it stands, and below on the path
        // and name it would get. Without the second check a caller could move a group to a place
        // he has no rights on.
        VORERERO_TRY(auto g, targetGroup(s, q, auth, "iam:UpdateGroup", groupName));
        // An empty argument keeps the present value, so a call with only a new path moves the
        // group without renaming it.
        const std::string name = newGroupName.empty() ? g.Name : newGroupName;
        const std::string path = newPath.empty() ? g.Path : newPath;
        // Success without a write, and without the second check. "team" to "TEAM" on the same path
        // ends here; with a new path as well it goes on.
        if (CiName(name) == g.CiName && path == g.Path) return {};
        VORERERO_RETURN_IF_ERROR(checkPermission(s, q, auth, "iam:UpdateGroup", "group", path, name));
        (void)UpdateGroupModel(g, path, name);  // the four columns written below
        // Written by id, which stays the same, so members and inline policies, tied to the group
        // by group_id, follow the rename. The new name is not looked up beforehand: one already
        // taken fails in the database and answers 175, not CreateGroup's 24.
        return dbFailure(q.Exec("UPDATE iam_groups SET arn = $1, name = $2, ci_name = $3, path = $4 WHERE id = $5",
                                g.Arn, g.Name, g.CiName, g.Path, g.ID));
      });
}

APIErrorCode DeleteGroup(const Context& ctx, const AuthParams& auth, const std::string& groupName) {
  return changing(ctx, {validateGroupNameTypeArgument(groupName, true)}, [&](const service& s, OpTx& op) -> Error {
    const Querier& q = op.q();
    VORERERO_TRY(auto g, targetGroup(s, q, auth, "iam:DeleteGroup", groupName));
    // Locked before the members are counted: a member added meanwhile is
    // counted, and one being added is waited for.
    VORERERO_RETURN_IF_ERROR(dbFailure(q.Exec("SELECT 1 FROM iam_groups WHERE id = $1 FOR UPDATE", g.ID)));
    // Members are looked for before attached managed policies, so a group with both answers 17,
    // not 142.
    VORERERO_TRY(bool members, exists(q, "SELECT EXISTS (SELECT 1 FROM iam_group_members WHERE group_id = $1)", g.ID));
    if (members) return codeError(17);
    VORERERO_TRY(bool attached,
                 exists(q, "SELECT EXISTS (SELECT 1 FROM iam_managed_policy_groups WHERE group_id = $1)", g.ID));
    if (attached) return codeError(142);
    // Inline policies do not block the delete as members and managed policies do; they go with the
    // group. Both deletes are in one transaction, so if the second fails the policies stay.
    VORERERO_RETURN_IF_ERROR(dbFailure(q.Exec("DELETE FROM iam_group_policies WHERE group_id = $1", g.ID)));
    return dbFailure(q.Exec("DELETE FROM iam_groups WHERE id = $1", g.ID));
  });
}

APIErrorCode PutGroupPolicy(const Context& ctx, const AuthParams& auth, const std::string& groupName,
                            const std::string& policyDocument, const std::string& policyName) {
  return changing(
      ctx,
      {validateGroupNameTypeArgument(groupName, true), validatePolicyDocumentTypeArgument(policyDocument, true),
       validatePolicyNameTypeArgument(policyName, true)},
      [&](const service& s, OpTx& op) -> Error {
        const Querier& q = op.q();
        VORERERO_TRY(auto g, targetGroup(s, q, auth, "iam:PutGroupPolicy", groupName));
        // Stores under the group's id, adding a policy or replacing the one of that name. A
        // replaced policy's old size is not counted, so a full group can still take a shorter text
        // under the same name.
        return putInlinePolicy(q, kGroupPolicies, g.ID, policyName, policyDocument);
      });
}

Answer<GetGroupPolicyOutput> GetGroupPolicy(const Context& ctx, const AuthParams& auth, const std::string& groupName,
                                            const std::string& policyName) {
  return reading(
      ctx, {validateGroupNameTypeArgument(groupName, true), validatePolicyNameTypeArgument(policyName, true)},
      [&](const service& s, const Querier& q) -> Result<GetGroupPolicyOutput> {
        VORERERO_TRY(auto g, targetGroup(s, q, auth, "iam:GetGroupPolicy", groupName));
        static const std::string sql =
            fmt::format("SELECT {} FROM iam_group_policies WHERE group_id = $1 AND name = $2", kGroupPolicyColumns);
        // The policy name is compared as given, without the CiName folding that group names get.
        VORERERO_TRY(auto rows, dbResult(q.Query(sql, g.ID, policyName)));
        // Reading a missing policy answers 51, while DeleteGroupPolicy answers 2 for the same
        // case.
        if (rows.empty()) return Unexpected(codeError(51));
        VORERERO_TRY(auto p, dbResult(GroupPolicyFromRow(rows[0])));
        std::string doc = p.Policy.ToString();
        // An empty text is reported as code 5 rather than handed out as an empty document.
        if (doc.empty()) return Unexpected(codeError(code::kServiceFailure));
        return GetGroupPolicyOutput{g.Name, doc, p.Name};
      });
}

APIErrorCode DeleteGroupPolicy(const Context& ctx, const AuthParams& auth, const std::string& groupName,
                               const std::string& policyName) {
  return changing(
      ctx, {validateGroupNameTypeArgument(groupName, true), validatePolicyNameTypeArgument(policyName, true)},
      [&](const service& s, OpTx& op) -> Error {
        VORERERO_TRY(auto g, targetGroup(s, op.q(), auth, "iam:DeleteGroupPolicy", groupName));
        VORERERO_TRY(int64_t deleted,
                     dbResult(op.q().Exec("DELETE FROM iam_group_policies WHERE group_id = $1 AND name = $2", g.ID,
                                          policyName)));
        // The delete itself succeeds when nothing matches, so the row count is what tells a
        // missing policy from a removed one.
        return deleted == 0 ? codeError(code::kNoSuchEntity) : Error();
      });
}

Answer<ListGroupPoliciesOutput> ListGroupPolicies(const Context& ctx, const AuthParams& auth, const std::string& marker,
                                                  int64_t maxItems, const std::string& groupName) {
  return reading(ctx,
                 {validateMarker(marker), validateMaxItems(maxItems), validateGroupNameTypeArgument(groupName, true)},
                 [&](const service& s, const Querier& q) -> Result<ListGroupPoliciesOutput> {
                   VORERERO_TRY(auto g, targetGroup(s, q, auth, "iam:ListGroupPolicies", groupName));
                   const int64_t n = adjustMaxItems(maxItems);
                   VORERERO_TRY(auto names, inlinePolicyNames(q, kGroupPolicies, g.ID, marker, n + 1));
                   ListGroupPoliciesOutput out;
                   // The rows are the names themselves, so each serves as its own marker. The move
                   // below has to wait until fillPage has read and cut the list.
                   fillPage<std::string>(names, n, out, [](const std::string& name) { return name; });
                   out.PolicyNames = std::move(names);
                   return out;
                 });
}

APIErrorCode AddUserToGroup(const Context& ctx, const AuthParams& auth, const std::string& groupName,
                            const std::string& userName) {
  return changing(ctx, {validateGroupNameTypeArgument(groupName, true), validateUserNameTypeArgument(userName, true)},
                  [&](const service& s, OpTx& op) -> Error {
                    // Yields the group first and the user second; the insert below relies on that
                    // order.
                    VORERERO_TRY(auto gu, membership(s, op.q(), auth, "iam:AddUserToGroup", groupName, userName));
                    // The group held against a concurrent DeleteGroup, which
                    // then sees the new member; one deleted meanwhile is
                    // no longer found.
                    VORERERO_RETURN_IF_ERROR(
                        dbFailure(op.q().Exec("SELECT 1 FROM iam_groups WHERE id = $1 FOR KEY SHARE", gu.first.ID)));
                    // A lock query that finds no row is not an error, so this second load is what
                    // turns a vanished group into code 22. Only the fact that it loads matters,
                    // not the row.
                    VORERERO_TRY(auto still, loadGroupByName(op.q(), groupName));
                    (void)still;
                    // Adding a member again inserts nothing and still succeeds, so a repeated
                    // request is harmless.
                    return dbFailure(op.q().Exec(
                        "INSERT INTO iam_group_members (group_id, user_id) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                        gu.first.ID, gu.second.ID));
                  });
}

APIErrorCode RemoveUserFromGroup(const Context& ctx, const AuthParams& auth, const std::string& groupName,
                                 const std::string& userName) {
  return changing(ctx, {validateGroupNameTypeArgument(groupName, true), validateUserNameTypeArgument(userName, true)},
                  [&](const service& s, OpTx& op) -> Error {
                    // Removing asks for permission on both group and user, as adding does, and
                    // refuses the administrator too.
                    VORERERO_TRY(auto gu, membership(s, op.q(), auth, "iam:RemoveUserFromGroup", groupName, userName));
                    // The number of rows is not looked at: removing a user who is no member
                    // succeeds, unlike deleting a missing policy.
                    return dbFailure(op.q().Exec("DELETE FROM iam_group_members WHERE group_id = $1 AND user_id = $2",
                                                 gu.first.ID, gu.second.ID));
                  });
}

}  // namespace vorerero::iamsys
