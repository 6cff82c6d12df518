#include "cmd/auth/iam_services.h"

namespace vorerero::cmd {

iamServices& globalIAMServices() {
  static iamServices s{
      .getAccessKeyUser = [](const std::string& ak) { return iamsys::ProcessAccessKeys().GetAccessKeyUser(ak); },
      .isAllowed = [](const iam::policy::Args&) { return false; },
      .isS3Allowed = [](const policy::Args&) { return false; },
      .userLoginSignature = [](const std::string&) -> Result<std::string> {
        return Unexpected(errors::New("IAM Service is not available"));
      },
  };
  return s;
}

}  // namespace vorerero::cmd
