/*
 * Builds in-memory views of one user, or of one access key with its owner, out of several database
 * rows and separately loaded secrets. The exported functions fetch the running service, wrap its
 * database in a Querier and hand over to internal builders, which find the main row first and then
 * attach keys, secrets and login profile. The handle methods defined here answer from what was
 * attached then. Building is all or nothing: the first loader error ends it and no partial handle
 * is returned.
 */
#include "pkg/iamsys/handles.h"

#include <mutex>

#include "pkg/iamsys/loaders.h"
#include "pkg/iamsys/user_handle.h"

namespace vorerero::iamsys {

using namespace models;

std::pair<std::vector<std::shared_ptr<const AccessKeyHandle>>, APIErrorCode> userHandle::AllAccessKeys() const {
  std::vector<std::shared_ptr<const AccessKeyHandle>> out(accessKeyHandles.begin(), accessKeyHandles.end());
  // std::move(out) is only a cast: the vector is emptied inside pair's constructor, after
  // out.empty() has been read, so the code still reflects the real list.
  return {std::move(out), out.empty() ? code::kNoAccessKeys : code::kNone};
}

std::pair<std::shared_ptr<const AccessKeyHandle>, APIErrorCode> userHandle::FirstActiveKey() const {
  if (accessKeyHandles.empty()) return {nullptr, code::kNoAccessKeys};
  for (const auto& h : accessKeyHandles) {
    if (h->IsActive()) return {h, code::kNone};
  }
  return {nullptr, code::kAllKeysInactive};
}

Error userHandle::noLoginProfile() const { return errors::Errorf("user \"{}\" has no login profile", userModel.Name); }

Result<bool> userHandle::PasswordUpdateRequired() const {
  if (!loginProfileModel) return Unexpected(noLoginProfile());
  return loginProfileModel->PasswordResetRequired;
}

// Checking a console token is no use of the password: nothing is recorded.
Result<std::string> userHandle::Signature(const Context& /*ctx*/) const {
  if (!passwordInfo || !loginProfileModel) return Unexpected(noLoginProfile());
  return passwordInfo->Signature();
}

Result<std::shared_ptr<userHandle>> getUserHandle(const service& s, const Querier& q, UserModel user) {
  auto h = std::make_shared<userHandle>(std::move(user));
  // Reads h->userModel and not user, which the line above has moved from.
  VORERERO_TRY(bool hasKeys, userHasAccessKeys(q, h->userModel));
  if (hasKeys) {
    VORERERO_TRY(auto rows, loadUserAccessKeyRows(q, h->userModel));
    for (auto& key : rows) {
      // The secret is looked up from key, so this must precede the move of key into its handle.
      // One secret that fails to load fails the whole user, even if its key is inactive.
      VORERERO_TRY(auto secret, loadSecretAccessKeyInfo(s, q.ctx(), key));
      h->addAccessKeyHandle(std::make_shared<const accessKeyHandle>(std::move(key), std::move(secret)));
    }
  }
  VORERERO_TRY(bool hasProfile, userHasLoginProfile(q, h->userModel));
  if (hasProfile) {
    // A profile deleted since the check above would fail here with the not-found code, while keys
    // deleted since theirs just give an empty list.
    VORERERO_TRY(auto profile, loadLoginProfile(q, h->userModel));
    VORERERO_TRY(auto info, loadPasswordInfo(q.ctx(), profile));
    h->addLoginProfileInfo(std::move(profile), std::move(info));
  }
  return h;
}

Result<std::shared_ptr<userHandle>> getUserHandleByName(const service& s, const Querier& q, std::string_view name) {
  VORERERO_TRY(auto user, loadUserByName(q, name));
  return getUserHandle(s, q, std::move(user));
}

Result<std::shared_ptr<userHandle>> getUserHandleByID(const service& s, const Querier& q, std::string_view id) {
  VORERERO_TRY(auto user, loadUserByID(q, id));
  return getUserHandle(s, q, std::move(user));
}

Result<std::shared_ptr<accessKeyUser>> getAccessKeyUser(const service& s, const Querier& q, std::string_view keyID) {
  VORERERO_TRY(auto key, loadAccessKeyByID(q, keyID));
  VORERERO_TRY(auto secret, loadSecretAccessKeyInfo(s, q.ctx(), key));
  // key.UserID is read before key is moved into the result. An unknown key ID has already ended
  // with the key's own code, so no-such-user here means that the owner's row is missing.
  VORERERO_TRY(auto user, loadUserByID(q, key.UserID));
  return std::make_shared<accessKeyUser>(std::move(user), std::move(key), std::move(secret));
}

Result<std::shared_ptr<const AccessKeyUser>> GetAccessKeyUser(const Context& ctx, const std::string& accessKeyID) {
  auto s = current();
  if (!s) return Unexpected(Error(APIError{code::kNotStarted}));
  VORERERO_TRY(auto u, getAccessKeyUser(*s, Querier::CachedReads(ctx, s->db()), accessKeyID));
  return std::shared_ptr<const AccessKeyUser>(std::move(u));
}

std::pair<std::shared_ptr<const UserHandle>, APIErrorCode> GetUserHandleByName(const Context& ctx,
                                                                               const std::string& userName) {
  auto s = current();
  if (!s) return {nullptr, code::kNotStarted};
  auto h = getUserHandleByName(*s, Querier::CachedReads(ctx, s->db()), userName);
  if (!h) return {nullptr, CodeOf(h.error())};
  return {std::move(*h), code::kNone};
}

}  // namespace vorerero::iamsys
