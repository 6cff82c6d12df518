// Access-key operations, and the system policies that keep the
// administrator's keys in the administrator's hands.
#include <fmt/format.h>

#include "pkg/iamsys/access_key_ops.h"
#include "pkg/iamsys/operation_support.h"

namespace vorerero::iamsys {

using namespace models;

namespace {

// createNewAccessKey enforces this while it holds the lock on the user's row.
constexpr int kMaxKeysPerUser = 2;

// Refuses when the target is the administrator and the caller is not.
callbackPolicy onlyAdmin(const service& s, const UserModel& target, std::string info) {
  // True lets the request pass. The service and the target are captured by reference, so the
  // policy must not outlive the operation's locals; the text is moved in.
  return [&s, &target, info = std::move(info)](const iam::policy::Args& a, const UserModel& caller) {
    if (!target.IsAdmin() || caller.IsAdmin()) return true;
    logIAMActionDeny(s, a, caller.Name, info);
    return false;
  };
}

// Refuses when the administrator would be left without an active key: the
// keys other than keyID are counted, so an inactive one can always go.
callbackPolicy keepOneActiveAdminKey(const service& s, const Querier& q, const UserModel& target,
                                     const std::string& keyID, bool applies) {
  // Everything but applies is captured by reference, so the key id and the target must live until
  // checkPermission has run.
  return [&s, &q, &target, &keyID, applies](const iam::policy::Args& a, const UserModel& caller) {
    // A caller who is not the administrator passes here because onlyAdmin, listed beside this
    // policy, is the one that refuses him. applies is false when the change cannot take an active
    // key away.
    if (!applies || !target.IsAdmin() || !caller.IsAdmin()) return true;
    // When the keys cannot be listed the request is refused: without the count it is unknown
    // whether another active key remains.
    auto keys = loadUserAccessKeyRows(q, target);
    if (!keys) {
      logIAMActionDeny(s, a, caller.Name, "could not list access keys for admin user",
                       CodeMessageError(CodeOf(keys.error())));
      return false;
    }
    int otherActive = 0;
    // With key A active and key B inactive, removing B counts A and passes, while removing A
    // counts nothing and is refused.
    for (const auto& k : *keys) otherActive += k.IsActive() && k.ID != keyID ? 1 : 0;
    if (otherActive >= 1) return true;
    logIAMActionDeny(s, a, caller.Name, "by system policy ensure-at-least-one-active-admin-access-key");
    return false;
  };
}

// The named user, or the owner of ownerKey when the name is empty.
Result<UserModel> targetOf(const Querier& q, const std::string& userName, const std::string& ownerKey) {
  // Deleting and updating pass the key being changed, so an empty name means that key's owner;
  // listing passes the caller's own key, so there it means the caller.
  if (!userName.empty()) return loadUserByName(q, userName);
  return loadUserByAccessKeyID(q, ownerKey);
}

}  // namespace

Result<NewAccessKey> createNewAccessKey(const service& s, OpTx& op, const UserModel& user) {
  const Querier& q = op.q();
  // The user's row locked first: concurrent creations count one after the
  // other, so none passes the limit.
  VORERERO_RETURN_IF_ERROR(dbFailure(q.Exec("SELECT 1 FROM iam_users WHERE id = $1 FOR UPDATE", user.ID)));
  VORERERO_TRY(auto count, dbResult(q.QueryRow("SELECT count(*) FROM iam_access_keys WHERE user_id = $1", user.ID)));
  VORERERO_TRY(int64_t n, dbResult(count.Get<int64_t>(0)));
  // Inactive keys count too, since the query does not look at status. With two rows present a
  // third key is refused with code 8.
  if (n >= kMaxKeysPerUser) return Unexpected(Error(ServiceError{8, CodeMessageError(8)}));
  NewAccessKey k = NewAccessKeyModel(user, s.ssID());
  VORERERO_RETURN_IF_ERROR(dbFailure(
      q.Exec("INSERT INTO iam_access_keys (id, user_id, status, create_date, storage_id) VALUES ($1, $2, $3, $4, $5)",
             k.Key.ID, user.ID, k.Key.Status, k.Key.CreateDate, k.Key.SecretStorageID)));
  VORERERO_RETURN_IF_ERROR(storeSecretAccessKeyInfo(s, op.ctx(), k.Key, k.Secret));
  // Registered once the secret is stored, so that an abort removes it; the row itself goes with
  // the transaction. The key is copied because the hook runs after k has been returned. A failed
  // removal is ignored, as the operation has already failed.
  op.onAbort([&s, key = k.Key](const Context& ctx) { (void)deleteSecretAccessKeyInfo(s, ctx, key); });
  return k;
}

Answer<CreateAccessKeyOutput> CreateAccessKey(const Context& ctx, const AuthParams& auth, const std::string& userName) {
  return changing(
      ctx, {validateUserNameTypeArgument(userName, false)},
      [&](const service& s, OpTx& op) -> Result<CreateAccessKeyOutput> {
        const Querier& q = op.q();
        std::string name = userName;
        // Without a name the new key is for the caller, found from the request's credentials.
        if (name.empty()) {
          VORERERO_TRY(auto owner, loadCallingUser(q, auth.UserName, auth.AccessKeyID));
          name = owner.Name;
        }
        VORERERO_TRY(auto target, loadUserByName(q, name));
        const callbackPolicy cb[] = {onlyAdmin(s, target, "by system policy only-admin-can-create-admin-access-key")};
        // Runs the permission check together with the system policy before anything is written, so
        // a refused request creates neither row nor secret.
        VORERERO_RETURN_IF_ERROR(
            checkPermission(s, q, auth, "iam:CreateAccessKey", "user", target.Path, target.Name, cb));
        VORERERO_TRY(auto k, createNewAccessKey(s, op, target));
        // The secret is handed out in this answer; the entries of ListAccessKeys carry only id,
        // date, status and user name.
        return AccessKeyOutput{k.Key.ID, k.Key.CreateDate, k.Secret.SecretAccessKey(), true, target.Name};
      });
}

APIErrorCode DeleteAccessKey(const Context& ctx, const AuthParams& auth, const std::string& accessKeyID,
                             const std::string& userName) {
  return changing(
      ctx, {validateAccessKeyIDTypeArgument(accessKeyID, true), validateUserNameTypeArgument(userName, false)},
      [&](const service& s, OpTx& op) -> Error {
        const Querier& q = op.q();
        VORERERO_TRY(auto key, loadAccessKeyByID(q, accessKeyID));
        VORERERO_TRY(auto target, targetOf(q, userName, accessKeyID));
        // Both policies are needed: the first keeps others away from the administrator's keys, the
        // second keeps the administrator from deleting his last active one.
        const callbackPolicy cb[] = {onlyAdmin(s, target, "by system policy only-admin-can-delete-admin-access-key"),
                                     keepOneActiveAdminKey(s, q, target, accessKeyID, true)};
        VORERERO_RETURN_IF_ERROR(
            checkPermission(s, q, auth, "iam:DeleteAccessKey", "user", target.Path, target.Name, cb));
        // A given user name may belong to someone other than the key's owner. The DELETE selects
        // by key id alone, so without this test permission over one user would be enough to delete
        // another's key.
        if (key.UserID != target.ID.String()) return codeError(27);
        VORERERO_RETURN_IF_ERROR(dbFailure(q.Exec("DELETE FROM iam_access_keys WHERE id = $1", key.ID)));
        // The secret goes only after the commit: if the transaction fails, the key's row remains
        // and still has its secret. The key is copied because the hook outlives this function's
        // locals.
        op.afterCommitDelete([&s, key](const Context& ctx) { return deleteSecretAccessKeyInfo(s, ctx, key); });
        return {};
      });
}

Answer<ListAccessKeysOutput> ListAccessKeys(const Context& ctx, const AuthParams& auth, const std::string& marker,
                                            int64_t maxItems, const std::string& userName) {
  return reading(
      ctx, {validateMarker(marker), validateMaxItems(maxItems), validateUserNameTypeArgument(userName, false)},
      [&](const service& s, const Querier& q) -> Result<ListAccessKeysOutput> {
        VORERERO_TRY(auto target, targetOf(q, userName, auth.AccessKeyID));
        VORERERO_RETURN_IF_ERROR(checkPermission(s, q, auth, "iam:ListAccessKeys", "user", target.Path, target.Name));
        const int64_t n = adjustMaxItems(maxItems);
        // Built once, as the text does not change between calls. The "C" collation is used for
        // both the comparison and the sorting, so the marker cuts the list exactly where the order
        // does. The marker's own row is left out.
        static const std::string sql = fmt::format(
            "SELECT {} FROM iam_access_keys WHERE user_id = $1 AND id COLLATE \"C\" > $2 ORDER BY id COLLATE \"C\" "
            "LIMIT $3",
            kAccessKeyColumns);
        // One row more than the page holds is requested, so a page of 2 asks for 3 and the extra
        // row shows that the list goes on.
        VORERERO_TRY(auto rows, dbResult(q.Query(sql, target.ID, marker, n + 1)));
        VORERERO_TRY(auto keys, dbResult(pdb::MapRows<AccessKeyModel>(rows, AccessKeyFromRow)));
        ListAccessKeysOutput out;
        fillPage<AccessKeyModel>(keys, n, out, [](const AccessKeyModel& k) { return k.ID; });
        for (const auto& k : keys) out.AccessKeysMetadata.push_back({k.ID, k.CreateDate, k.IsActive(), target.Name});
        return out;
      });
}

APIErrorCode UpdateAccessKey(const Context& ctx, const AuthParams& auth, const std::string& accessKeyID,
                             const std::string& status, const std::string& userName) {
  // The status must be spelled exactly "Active" or "Inactive"; "active" gives code 154.
  return changing(
      ctx,
      {validateAccessKeyIDTypeArgument(accessKeyID, true),
       status == "Active" || status == "Inactive" ? code::kNone : 154, validateUserNameTypeArgument(userName, false)},
      [&](const service& s, OpTx& op) -> Error {
        const Querier& q = op.q();
        VORERERO_TRY(auto target, targetOf(q, userName, accessKeyID));
        // The last-key rule is switched on only for "Inactive", since activating a key cannot
        // leave the administrator without one.
        const callbackPolicy cb[] = {onlyAdmin(s, target, "by system policy only-admin-can-update-admin-access-key"),
                                     keepOneActiveAdminKey(s, q, target, accessKeyID, status == "Inactive")};
        VORERERO_RETURN_IF_ERROR(
            checkPermission(s, q, auth, "iam:UpdateAccessKey", "user", target.Path, target.Name, cb));
        VORERERO_TRY(auto key, loadAccessKeyByID(q, accessKeyID));
        // As in deletion, the named user must own the key, because the UPDATE selects by key id
        // alone.
        if (key.UserID != target.ID.String()) return codeError(27);
        // Only the row's status changes. The stored secret is left in place, so a deactivated key
        // can be activated again.
        return dbFailure(q.Exec("UPDATE iam_access_keys SET status = $1 WHERE id = $2", status, key.ID));
      });
}

}  // namespace vorerero::iamsys
