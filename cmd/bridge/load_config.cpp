#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "cmd/bridge/bridge_config.h"
#include "cmd/bridge/global_bridge.h"
#include "cmd/bridge/runner_times.h"
#include "cmd/bridge/shutdown_hooks.h"
#include "cmd/fs_paths.h"
#include "cmd/logger/logger.h"
#include "pkg/base/duration.h"
#include "pkg/conf/postgres_storage.h"
#include "pkg/lifecycle/store.h"
#include "pkg/pdb/config_listener.h"
#include "pkg/pdb/connect.h"
#include "pkg/pdb/dsn.h"
#include "pkg/properties/properties.h"
#include "pkg/task/postgres_runner.h"

namespace vorerero::bridge {

namespace {

// How long a look at the configuration log vouches for the cache when the
// process also listens for the log's notices: the bound of a late notice.
constexpr std::chrono::milliseconds kListeningCheckInterval{50};

// VORERERO_CONFIG_CHECK_INTERVAL: how often the configuration log is
// looked at again (50ms when unset; 0 looks before every configuration
// read).
Result<std::chrono::milliseconds> configCheckInterval() {
  const char* text = std::getenv("VORERERO_CONFIG_CHECK_INTERVAL");
  if (text == nullptr || *text == '\0') return kListeningCheckInterval;
  std::optional<std::chrono::nanoseconds> d = ParseDuration(text);
  if (!d || d->count() < 0) {
    return Unexpected(errors::Errorf("VORERERO_CONFIG_CHECK_INTERVAL is not a duration: \"{}\"", text));
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(*d);
}

}  // namespace

std::shared_ptr<task::TypeRegistry> taskTypeRegistry() {
  static const std::shared_ptr<task::TypeRegistry> registry = task::NewTypeRegistry();
  return registry;
}

Result<std::unique_ptr<bridgeConfig>> loadVorereroConfig(const Context& ctx, const std::string& path) {
  if (!cmd::isFile(path)) return Unexpected(errors::Errorf("configuration file not found - {}", path));
  VORERERO_TRY(properties::Properties props, properties::LoadFile(path));
  VORERERO_TRY(FileConfig file, decodeFileConfig(props));
  VORERERO_TRY(task::RunnerTimes times, RunnerTimesFrom(props));
  if (const char* dsn = std::getenv("VORERERO_DSN"); dsn != nullptr && *dsn != '\0') file.DataSourceName = dsn;
  const char* debugEnv = std::getenv("VORERERO_DEBUG");
  const bool debug = debugEnv != nullptr && std::string_view(debugEnv) == "1";

  auto connected = pdb::Connect(ctx, file.DataSourceName, logger::Default(), debug);
  if (!connected) return Unexpected(errors::Errorf("failed to connect to database: {}", connected.error()));
  // Every user of the facade's handle (the configuration store, the bucket
  // policies, the secrets) shares one configuration cache.
  VORERERO_TRY(auto interval, configCheckInterval());
  const pdb::DB db = connected->WithConfigCache({.CheckInterval = interval});
  if (db.flavor() == pdb::Flavor::kPostgres) {
    VORERERO_TRY(const pdb::DSN dsn, pdb::ParseDSN(file.DataSourceName));
    auto listener = std::make_shared<pdb::ConfigListener>(dsn.ConnParams(), [db] { db.ConfigChanged(); });
    registerShutdownHook([listener]() mutable { listener.reset(); });
  }
  auto storage = std::make_shared<conf::PostgresStorage>(db, db.XPG());

  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) {
    return Unexpected(errors::Errorf("failed to look up hostname: {}", errors::Errorf("{}", std::strerror(errno))));
  }
  auto runner = task::NewPostgresRunner(
      ctx, taskTypeRegistry(), db, host, [] { return logger::Default(); }, task::SystemClock(), times);
  if (!runner) return Unexpected(errors::Errorf("unable to create task runner: {}", runner.error()));
  // Shutdown ends the runner's loops; its tasks in progress are freed by the
  // next runner that finds this one silent.
  registerShutdownHook([cancel = runner->Cancel] { cancel(); });
  Services services;
  services.routing = router::NewRouting(router::Environment{.bridge = [] { return globalBridge(); }});
  registerShutdownHook([routing = services.routing] { routing->Shutdown(); });
  return std::make_unique<bridgeConfig>(std::move(file), db, std::move(storage), std::move(runner->Runner),
                                        std::move(services));
}

}  // namespace vorerero::bridge
