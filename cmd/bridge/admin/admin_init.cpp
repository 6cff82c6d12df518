/*
 * Turns the identity store's administrator setup into a new key pair or an existed flag, and
 * writes the pair as JSON.
 */
#include "cmd/bridge/admin/admin_init.h"

#include "pkg/iamsys/console.h"
#include "pkg/iamsys/errors.h"

namespace vorerero::bridge {

nlohmann::ordered_json ToJSON(const AdminInit& a) {
  // Starting from an object makes a pair with both members empty come out as {} rather than null.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!a.AccessKey.empty()) j["accessKey"] = a.AccessKey;
  if (!a.SecretKey.empty()) j["secretKey"] = a.SecretKey;
  return j;
}

Result<adminUserCredentials> createAdminUserCredentials() {
  VORERERO_TRY(auto made, iamsys::CreateAdministratorCredentials());
  // Returns before Handle is used; only a newly made key is read from it.
  if (made.Existed) return adminUserCredentials{.keys = std::nullopt, .existed = true};
  auto [key, code] = made.Handle->FirstActiveKey();
  if (code != iamsys::code::kNone || !key) return Unexpected(iamsys::CodeMessageError(code));
  return adminUserCredentials{.keys = AdminInit{.AccessKey = key->AccessKeyID(), .SecretKey = key->SecretAccessKey()},
                              .existed = false};
}

}  // namespace vorerero::bridge
