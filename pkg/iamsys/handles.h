// What request authentication, the web console and start-up read of a user
// and its credentials: read-only snapshots of rows loaded when the handle
// was made, never refreshed.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/iamsys/errors.h"

namespace vorerero::iamsys {

class AccessKeyHandle {
 public:
  virtual ~AccessKeyHandle() = default;
  virtual std::string AccessKeyID() const = 0;
  // The key's status is exactly "Active".
  virtual bool IsActive() const = 0;
  virtual std::string SecretAccessKey() const = 0;
};

class AccessKeyUser {
 public:
  virtual ~AccessKeyUser() = default;
  virtual std::string AccessKeyID() const = 0;
  virtual bool IsAdmin() const = 0;
  // The key's status is exactly "Active".
  virtual bool IsActive() const = 0;
  virtual std::string SecretAccessKey() const = 0;
  // As stored, in its stored letter case.
  virtual std::string UserName() const = 0;
};

class UserHandle {
 public:
  virtual ~UserHandle() = default;
  // Every key in load order and code 0; no keys: an empty list and 28.
  virtual std::pair<std::vector<std::shared_ptr<const AccessKeyHandle>>, APIErrorCode> AllAccessKeys() const = 0;
  // The first active key and 0; no keys: 28; none active: 29.
  virtual std::pair<std::shared_ptr<const AccessKeyHandle>, APIErrorCode> FirstActiveKey() const = 0;
  virtual bool HasAccessKeys() const = 0;
  virtual bool HasLoginProfile() const = 0;
  virtual bool IsAdmin() const = 0;
  virtual std::string Name() const = 0;
  // The profile's reset flag; "user \"NAME\" has no login profile" without one.
  virtual Result<bool> PasswordUpdateRequired() const = 0;
  // The per-user key that signs the console's tokens (checking a token is no
  // use of the password: nothing is recorded). No login profile: as above.
  virtual Result<std::string> Signature(const Context& ctx) const = 0;
};

// The access key's secret and owner, inactive keys included. Before Start:
// the APIError of code 174; failures are ServiceErrors (codes 141, 21, 5,
// 175), so CodeOf gives their code.
// Thread safety: any thread.
Result<std::shared_ptr<const AccessKeyUser>> GetAccessKeyUser(const Context& ctx, const std::string& accessKeyID);

// The user (name matched without regard to case) with its keys and login
// profile, and code 0; before Start: 174; else the failure's code (21, 175,
// 5).
std::pair<std::shared_ptr<const UserHandle>, APIErrorCode> GetUserHandleByName(const Context& ctx,
                                                                               const std::string& userName);

}  // namespace vorerero::iamsys
