// The configuration facade and the default secrets storage of a properties
// file, opened as the server opens them, for tools that write the
// configuration store while no server runs or beside one.
#pragma once

#include <memory>
#include <string>

#include "cmd/bridge/bridge_config.h"
#include "pkg/base/context.h"
#include "pkg/secrets/storage/secrets.h"

namespace vorerero::startup {

struct OpenedConfiguration {
  std::shared_ptr<bridge::bridgeConfig> facade;
  std::shared_ptr<secrets::SecretsStorage> secrets;
};

// Fails with "config: <err>" or "secrets: <err>" (a passphrase other than
// the one the database was first started with, among others).
Result<OpenedConfiguration> openConfiguration(const Context& ctx, const std::string& props);

}  // namespace vorerero::startup
