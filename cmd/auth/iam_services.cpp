#include "cmd/auth/iam_services.h"

#include "pkg/iamsys/authorize.h"
#include "pkg/iamsys/handles.h"

namespace vorerero::cmd {

iamServices& globalIAMServices() {
  static iamServices s{
      .getAccessKeyUser = [](const std::string& ak) -> Result<keyOwner> {
        VORERERO_TRY(auto u, iamsys::GetAccessKeyUser(Context::Background(), ak));
        keyOwner owner{
            .AccessKeyID = u->AccessKeyID(), .SecretAccessKey = u->SecretAccessKey(), .UserName = u->UserName()};
        // The key's status is kept with its user's keys.
        auto [handle, code] = iamsys::GetUserHandleByName(Context::Background(), owner.UserName);
        if (code == 0) {
          auto [keys, keysCode] = handle->AllAccessKeys();
          for (const auto& k : keys) {
            if (k->AccessKeyID() == owner.AccessKeyID) owner.Active = k->IsActive();
          }
        }
        return owner;
      },
      .isAllowed = [](const iam::policy::Args& a) { return iamsys::IsAllowed(Context::Background(), a); },
      .isS3Allowed = [](const policy::Args& a) { return iamsys::IsS3Allowed(Context::Background(), a); },
      .userLoginSignature = [](const std::string& user) -> Result<std::string> {
        auto [handle, code] = iamsys::GetUserHandleByName(Context::Background(), user);
        if (code != 0) return Unexpected(iamsys::CodeMessageError(code));
        return handle->Signature(Context::Background());
      },
  };
  return s;
}

}  // namespace vorerero::cmd
