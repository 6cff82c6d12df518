// What authentication asks the IAM service about access keys. The service
// arrives with the IAM subsystem; until then it is not started.
#pragma once

#include <memory>
#include <string>

#include "pkg/base/error.h"

namespace vorerero::iamsys {

struct AccessKeyUser {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string UserName;
  bool IsAdmin = false;
};

// Thread safety: any thread.
class AccessKeys {
 public:
  virtual ~AccessKeys() = default;
  virtual Result<AccessKeyUser> GetAccessKeyUser(const std::string& accessKeyID) = 0;
};

// The process's service; "IAM service is not started" for every key.
AccessKeys& ProcessAccessKeys();

}  // namespace vorerero::iamsys
