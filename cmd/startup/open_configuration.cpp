/*
 * Loads the facade first because the secrets storage is opened from its settings and database; a
 * failure at either step returns a prefixed error and no half-opened pair.
 */
#include "cmd/startup/open_configuration.h"

#include "cmd/startup/secrets_init.h"

namespace vorerero::startup {

Result<OpenedConfiguration> openConfiguration(const Context& ctx, const std::string& props) {
  auto facade = bridge::loadVorereroConfig(ctx, props);
  if (!facade) return Unexpected(errors::Errorf("config: {}", facade.error()));
  auto storage = initDefaultSecretsStorage(ctx, secretsSettingsOf(**facade));
  if (!storage) return Unexpected(errors::Errorf("secrets: {}", storage.error()));
  return OpenedConfiguration{std::move(*facade), std::move(*storage)};
}

}  // namespace vorerero::startup
