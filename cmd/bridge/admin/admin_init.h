// The first administrator's access key, made once through the admin API.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "pkg/base/error.h"

namespace vorerero::bridge {

// The administrator's new key pair; each member is left out of the JSON
// form when empty.
struct AdminInit {
  std::string AccessKey;
  std::string SecretKey;
};
nlohmann::ordered_json ToJSON(const AdminInit& a);

struct adminUserCredentials {
  std::optional<AdminInit> keys;  // none when existed
  bool existed = false;
};
// Ensures in one identity-store transaction that the administrator has an
// access key and a login profile. existed: the key was there before, and
// no pair is returned.
Result<adminUserCredentials> createAdminUserCredentials();

}  // namespace vorerero::bridge
