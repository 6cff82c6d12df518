// What authentication asks of the IAM service, in one place: the signature
// checks resolve access keys, the decision asks for a verdict, the console
// tokens need a user's login signature.
#pragma once

#include <functional>
#include <string>

#include "pkg/base/error.h"
#include "pkg/iam/policy/policy.h"
#include "pkg/policy/policy.h"

namespace vorerero::cmd {

// What authentication needs of an access key.
struct keyOwner {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string UserName;
  bool Active = false;  // the key's status is "Active"
};

struct iamServices {
  // The key's secret and owner (inactive keys too); an error when unknown
  // or not started.
  std::function<Result<keyOwner>(const std::string& accessKey)> getAccessKeyUser;
  // The identity-policy decision for a signed request.
  std::function<bool(const iam::policy::Args&)> isAllowed;
  // The bucket-policy decision for an anonymous request.
  std::function<bool(const policy::Args&)> isS3Allowed;
  // The stored password hash of the user's login profile.
  std::function<Result<std::string>(const std::string& userName)> userLoginSignature;
};

// The process's services, the IAM service's own by default. Replaced only
// before requests are served (tests); read by every request task.
iamServices& globalIAMServices();

}  // namespace vorerero::cmd
