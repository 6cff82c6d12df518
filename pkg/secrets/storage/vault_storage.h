// The secrets storage in a Vault key/value engine (version 1) mounted at
// "vorerero": the value of path p is the secret "vorerero/" + p holding
// {"blob": value}. Its client logs in through its own login task, which
// Teardown ends (revoking the token).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/secrets/auth/login.h"
#include "pkg/secrets/storage/secrets.h"

namespace vorerero::secrets {

// Logs in and gives the storage with the given id. credentials: role id,
// then secret id (at least two for "approle"). Values must be UTF-8 text.
Result<std::shared_ptr<SecretsStorage>> NewVaultStorage(const std::string& id, const std::string& endpoint,
                                                        const auth::VaultAuthType& authType,
                                                        const std::string& retryDelay,
                                                        const std::vector<std::string>& credentials);

}  // namespace vorerero::secrets
