// Users and access keys written into the IAM tables as the IAM service
// keeps them (the secret sealed in a secrets storage), for tests that need
// a caller before the IAM query API exists.
#pragma once

#include <string>

#include "pkg/base/context.h"
#include "pkg/pdb/db.h"
#include "pkg/secrets/storage/secrets.h"

namespace vorerero::iamseed {

// Adds the user when it does not exist, then the key with its status
// ("Active" or "Inactive").
Error SeedKey(const Context& ctx, const pdb::DB& db, const secrets::SecretsStorage& storage, const std::string& user,
              const std::string& key, const std::string& secret, const std::string& status = "Active");

// Gives the user a login profile with password, or replaces its password;
// the record goes to the secrets storage registered as "default".
Error SeedPassword(const Context& ctx, const pdb::DB& db, const std::string& user, const std::string& password);

}  // namespace vorerero::iamseed
