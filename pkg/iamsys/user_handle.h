// The snapshots behind the handles of handles.h, and how they are built.
#pragma once

#include <optional>

#include "pkg/iamsys/credentials.h"
#include "pkg/iamsys/handles.h"
#include "pkg/iamsys/models/users.h"

namespace vorerero::iamsys {

// Both members are moved in at construction and the getters take no Querier, so the answers
// describe the key as it was then. A key switched off afterwards still reads as active through a
// handle made earlier.
class accessKeyHandle final : public AccessKeyHandle {
 public:
  accessKeyHandle(models::AccessKeyModel key, models::SecretAccessKeyInfo secret)
      : accessKeyModel(std::move(key)), secretAccessKeyInfo(std::move(secret)) {}
  std::string AccessKeyID() const override { return accessKeyModel.ID; }
  bool IsActive() const override { return accessKeyModel.IsActive(); }
  std::string SecretAccessKey() const override { return secretAccessKeyInfo.SecretAccessKey(); }

  models::AccessKeyModel accessKeyModel;
  models::SecretAccessKeyInfo secretAccessKeyInfo;
};

// Joins a key with its owner for callers that start from a key ID. IsActive speaks of the key,
// while IsAdmin and UserName speak of the user, so an inactive key of an administrator gives false
// and true.
class accessKeyUser final : public AccessKeyUser {
 public:
  accessKeyUser(models::UserModel user, models::AccessKeyModel key, models::SecretAccessKeyInfo secret)
      : userModel(std::move(user)), accessKeyModel(std::move(key)), secretAccessKeyInfo(std::move(secret)) {}
  std::string AccessKeyID() const override { return accessKeyModel.ID; }
  bool IsAdmin() const override { return userModel.IsAdmin(); }
  bool IsActive() const override { return accessKeyModel.IsActive(); }
  std::string SecretAccessKey() const override { return secretAccessKeyInfo.SecretAccessKey(); }
  std::string UserName() const override { return userModel.Name; }

  models::UserModel userModel;
  models::AccessKeyModel accessKeyModel;
  models::SecretAccessKeyInfo secretAccessKeyInfo;
};

// Filled in steps: the constructor takes the user alone, then addAccessKeyHandle and
// addLoginProfileInfo add the rest. Before those calls a user with keys looks like one without,
// and nothing here locks, so finish them before sharing the handle.
class userHandle final : public UserHandle {
 public:
  explicit userHandle(models::UserModel user) : userModel(std::move(user)) {}

  std::pair<std::vector<std::shared_ptr<const AccessKeyHandle>>, APIErrorCode> AllAccessKeys() const override;
  std::pair<std::shared_ptr<const AccessKeyHandle>, APIErrorCode> FirstActiveKey() const override;
  // True for any key added, whatever its status; it does not promise that FirstActiveKey finds
  // one.
  bool HasAccessKeys() const override { return !accessKeyHandles.empty(); }
  bool HasLoginProfile() const override { return loginProfileModel.has_value(); }
  bool IsAdmin() const override { return userModel.IsAdmin(); }
  std::string Name() const override { return userModel.Name; }
  Result<bool> PasswordUpdateRequired() const override;
  Result<std::string> Signature(const Context& ctx) const override;

  void addAccessKeyHandle(std::shared_ptr<const accessKeyHandle> h) { accessKeyHandles.push_back(std::move(h)); }
  // Sets the profile and its password record together, so that HasLoginProfile, which tests the
  // profile alone, also vouches for the record. A second call replaces both.
  void addLoginProfileInfo(models::LoginProfileModel profile, PasswordInfo info) {
    loginProfileModel = std::move(profile);
    passwordInfo = std::move(info);
  }

 private:
  Error noLoginProfile() const;

 public:
  models::UserModel userModel;
  std::vector<std::shared_ptr<const accessKeyHandle>> accessKeyHandles;
  std::optional<models::LoginProfileModel> loginProfileModel;
  // Present exactly when loginProfileModel is, as long as addLoginProfileInfo is what fills them.
  // The members are public, so code that sets one directly must keep the pair.
  std::optional<PasswordInfo> passwordInfo;
};

// The user with its keys (and their secrets) and its login profile (and its
// password record); all or nothing.
Result<std::shared_ptr<userHandle>> getUserHandle(const service& s, const Querier& q, models::UserModel user);
Result<std::shared_ptr<userHandle>> getUserHandleByName(const service& s, const Querier& q, std::string_view name);
Result<std::shared_ptr<userHandle>> getUserHandleByID(const service& s, const Querier& q, std::string_view id);
// The key (141), its secret (5) and its owner (21), inactive keys included.
Result<std::shared_ptr<accessKeyUser>> getAccessKeyUser(const service& s, const Querier& q, std::string_view keyID);

}  // namespace vorerero::iamsys
