#include "cmd/auth/iam_services.h"

#include "pkg/iamsys/authorize.h"
#include "pkg/iamsys/handles.h"

namespace vorerero::cmd {

const Error errNoSuchAccessKey = errors::New("The access key ID you provided does not exist in our records.");

iamServices& globalIAMServices() {
  static iamServices s{
      .getAccessKeyUser = [](const Context& ctx, const std::string& ak) -> Result<keyOwner> {
        auto u = iamsys::GetAccessKeyUser(ctx, ak);
        if (!u) {
          // Only the tables' answer that the key (or its user) is not
          // there is "not found".
          iamsys::APIErrorCode c = iamsys::CodeOf(u.error());
          if (c == iamsys::code::kNoSuchAccessKey || c == iamsys::code::kNoSuchUser) {
            return Unexpected(errNoSuchAccessKey);
          }
          return Unexpected(u.error());
        }
        // The key's row holds its status and its user was read by id: only
        // this key's secret is opened, none of the user's other keys.
        return keyOwner{.AccessKeyID = (*u)->AccessKeyID(),
                        .SecretAccessKey = (*u)->SecretAccessKey(),
                        .UserName = (*u)->UserName(),
                        .Active = (*u)->IsActive()};
      },
      .isAllowed = [](const Context& ctx, const iam::policy::Args& a) { return iamsys::DecideIam(ctx, a); },
      .isS3Allowed = [](const Context& ctx, const policy::Args& a) { return iamsys::DecideS3(ctx, a); },
      .userLoginSignature = [](const std::string& user) -> Result<std::string> {
        auto [handle, code] = iamsys::GetUserHandleByName(Context::Background(), user);
        if (code != 0) return Unexpected(iamsys::CodeMessageError(code));
        return handle->Signature(Context::Background());
      },
  };
  return s;
}

}  // namespace vorerero::cmd
