// The configuration facade and the default secrets storage of a server's
// properties file, opened as the server opens them, for the seeding tools
// of the end-to-end tests.
#pragma once

#include <cstdio>
#include <memory>

#include "cmd/bridge/bridge_config.h"
#include "cmd/startup/secrets_init.h"

namespace vorerero::e2eseed {

struct Opened {
  std::unique_ptr<bridge::bridgeConfig> facade;
  std::shared_ptr<secrets::SecretsStorage> secrets;
};

// Prints what failed and gives nothing when either cannot be opened.
inline std::unique_ptr<Opened> open(const Context& ctx, const char* props) {
  auto facade = bridge::loadVorereroConfig(ctx, props);
  if (!facade) {
    std::fprintf(stderr, "config: %s\n", facade.error().Message().c_str());
    return nullptr;
  }
  auto storage = startup::initDefaultSecretsStorage(ctx, startup::secretsSettingsOf(**facade));
  if (!storage) {
    std::fprintf(stderr, "secrets: %s\n", storage.error().Message().c_str());
    return nullptr;
  }
  return std::make_unique<Opened>(Opened{std::move(*facade), *storage});
}

}  // namespace vorerero::e2eseed
