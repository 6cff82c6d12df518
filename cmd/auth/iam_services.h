// What authentication asks of the IAM service, in one place: the signature
// checks resolve access keys, the decision asks for a verdict, the console
// tokens need a user's login signature.
#pragma once

#include <functional>
#include <string>

#include "pkg/base/context.h"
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

// What getAccessKeyUser answers for a key the IAM tables do not hold.
// Any other error is a failed look-up, which says nothing about the key.
extern const Error errNoSuchAccessKey;

struct iamServices {
  // The key's secret and owner (inactive keys too); errNoSuchAccessKey when
  // unknown, another error when the look-up failed or before start.
  std::function<Result<keyOwner>(const Context& ctx, const std::string& accessKey)> getAccessKeyUser;
  // The identity-policy decision for a signed request; an error when it
  // could not be made (a policy could not be read): nothing is allowed then.
  std::function<Result<bool>(const Context& ctx, const iam::policy::Args&)> isAllowed;
  // The bucket-policy decision for an anonymous request; errors as above.
  std::function<Result<bool>(const Context& ctx, const policy::Args&)> isS3Allowed;
  // The stored password hash of the user's login profile.
  std::function<Result<std::string>(const std::string& userName)> userLoginSignature;
};

// The process's services, the IAM service's own by default. Replaced only
// before requests are served (tests); read by every request task.
iamServices& globalIAMServices();

// getAccessKeyUser, through the memo of ctx's request when it has one: the
// checks of one signed request (the credential's mapping, the signature,
// the key's owner for the policy) look its key up, and open its secret,
// once. Only answers about the key are kept; after a failed look-up a
// later check asks again.
Result<keyOwner> lookUpAccessKey(const Context& ctx, const std::string& accessKey);
// ctx with an empty memo for lookUpAccessKey, for one request.
Context withAccessKeyMemo(const Context& ctx);

}  // namespace vorerero::cmd
