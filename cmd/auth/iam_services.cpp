#include "cmd/auth/iam_services.h"

#include "pkg/iamsys/authorize.h"
#include "pkg/iamsys/handles.h"

namespace vorerero::cmd {

namespace {

// The look-ups serve the request that asks; none outlives it, and the IAM
// service reads with no deadline of its own.
Result<accessKeyOwner> lookUpKey(const std::string& accessKey) {
  auto u = iamsys::GetAccessKeyUser(Context::Background(), accessKey);
  if (!u) return Unexpected(u.error());
  const iamsys::AccessKeyUser& k = **u;
  return accessKeyOwner{.AccessKeyID = k.AccessKeyID(), .SecretAccessKey = k.SecretAccessKey(),
                        .UserName = k.UserName(), .IsAdmin = k.IsAdmin()};
}

Result<std::string> loginSignature(const std::string& userName) {
  const Context ctx = Context::Background();
  auto [user, code] = iamsys::GetUserHandleByName(ctx, userName);
  if (code != iamsys::code::kNone || !user) return Unexpected(iamsys::CodeMessageError(code));
  return user->Signature(ctx);
}

}  // namespace

iamServices& globalIAMServices() {
  static iamServices s{
      .getAccessKeyUser = lookUpKey,
      .isAllowed = [](const iam::policy::Args& a) { return iamsys::IsAllowed(Context::Background(), a); },
      .isS3Allowed = [](const policy::Args& a) { return iamsys::IsS3Allowed(Context::Background(), a); },
      .userLoginSignature = loginSignature,
  };
  return s;
}

}  // namespace vorerero::cmd
