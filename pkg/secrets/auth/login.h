// The Vault login: one task per Vault client that logs in with AppRole,
// keeps the token renewed, revokes it on the way out and logs in again
// after a token's end. Nothing here writes a token or secret id anywhere.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/secrets/vault/vault.h"

namespace vorerero::secrets::auth {

// "noauth" (the client's own token from VAULT_TOKEN) or "approle".
using VaultAuthType = std::string;

// Failures of the login task after its first outcome, which no caller is
// waiting for; the default writes them to standard error.
using BackgroundErrorFunc = std::function<void(const Error&)>;
void SetBackgroundErrorHandlerForTest(BackgroundErrorFunc f);

// Starts the login task of client and waits for its first outcome. On
// success the result cancels the task, waits for it to end (its token is
// then revoked) and may be called many times; on failure no task is left.
// A retry delay that is zero or negative is refused.
Result<std::function<void()>> Login(const std::shared_ptr<vault::Client>& client, const VaultAuthType& authType,
                                    std::chrono::nanoseconds retryDelay, const std::vector<std::string>& credentials);

// The AppRole login reply (with its auth part).
Result<vault::Secret> appRoleLogin(const Context& ctx, const std::string& roleID, const std::string& secretID,
                                   vault::Logical& v);

// Keeps one login's token alive with auth/token/renew-self, each time two
// thirds into the lease. Run ends with no error once the lease is near its
// end and cannot be extended (not renewable, or its maximum reached), with
// the error when a renewal fails, and with the context's error when ctx
// ends.
class TokenRenewer {
 public:
  TokenRenewer(vault::Logical& v, vault::SecretAuth auth) : v_(v), auth_(std::move(auth)) {}
  Error Run(const Context& ctx, const std::function<void()>& onRenewal);

 private:
  vault::Logical& v_;
  vault::SecretAuth auth_;
};

// Runs the renewer until it ends ("renewer stopped unexpectedly" when it
// ends without an error) or ctx ends (no error).
Error renewalLoop(const Context& ctx, TokenRenewer& renewer);

}  // namespace vorerero::secrets::auth
