// The built-in administrator's first credentials.
#include "pkg/iamsys/access_key_ops.h"
#include "pkg/iamsys/console.h"
#include "pkg/iamsys/loaders.h"
#include "pkg/iamsys/login_profile_ops.h"
#include "pkg/iamsys/user_handle.h"

namespace vorerero::iamsys {

using namespace models;

Result<AdministratorCredentials> CreateAdministratorCredentials() {
  auto s = current();
  if (!s) return Unexpected(CodeMessageError(code::kNotStarted));
  AdministratorCredentials out;
  std::shared_ptr<userHandle> h;
  APIErrorCode c = runChanging(
      *s, Context::Background(),
      [&](OpTx& op) -> Error {
        // Simultaneous calls wait here for each other, so exactly one makes
        // the key and the others find it.
        auto locked = op.q().Exec("SELECT 1 FROM iam_users WHERE id = $1 FOR UPDATE", AdministratorID.String());
        if (!locked) return dbError(locked.error());
        VORERERO_TRY(h, getUserHandleByID(*s, op.q(), AdministratorID.String()));
        if (!h->HasAccessKeys()) {
          VORERERO_TRY(auto k, createNewAccessKey(*s, op, h->userModel));
          h->addAccessKeyHandle(std::make_shared<const accessKeyHandle>(std::move(k.Key), std::move(k.Secret)));
          out.Existed = false;
        }
        if (h->HasLoginProfile()) return {};
        auto [key, keyCode] = h->FirstActiveKey();
        if (keyCode != code::kNone) return codeError(keyCode);
        // The console password is the secret of the first active key.
        VORERERO_TRY(auto p, createNewLoginProfile(op, *s, h->userModel, key->SecretAccessKey(), std::nullopt));
        h->addLoginProfileInfo(std::move(p.Profile), std::move(p.Password));
        return {};
      },
      /*logFailure=*/false);
  if (c != code::kNone) return Unexpected(CodeMessageError(c));
  out.Handle = std::move(h);
  return out;
}

}  // namespace vorerero::iamsys
