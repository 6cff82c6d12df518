// Usage: vorerero-local-region <properties file> <root directory> <region> <bucket>
//
// Makes the filesystem backend over the root, its virtual region (made the
// default) and the bucket, unless they exist already.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "cmd/bridge/global_bridge.h"
#include "cmd/bridge/shutdown_hooks.h"
#include "cmd/localregion/local_region.h"
#include "cmd/startup/secrets_init.h"

using namespace vorerero;

namespace {

// The facade's threads may still run: the process ends without running
// the destructors of statics under them.
[[noreturn]] void finish(int status) {
  bridge::runShutdownHooks();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

int run(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <properties file> <root directory> <region> <bucket>\n", argv[0]);
    return 2;
  }
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::absolute(argv[2], ec);
  if (ec || !std::filesystem::is_directory(root, ec)) {
    std::fprintf(stderr, "%s is not a directory\n", argv[2]);
    return 1;
  }
  auto ctx = Context::Background();
  auto loaded = bridge::loadVorereroConfig(ctx, argv[1]);
  if (!loaded) {
    std::fprintf(stderr, "configuration: %s\n", loaded.error().Message().c_str());
    return 1;
  }
  std::shared_ptr<bridge::bridgeConfig> facade = std::move(*loaded);
  bridge::setGlobalBridge(facade);
  auto storage = startup::initDefaultSecretsStorage(ctx, startup::secretsSettingsOf(*facade));
  if (!storage) {
    std::fprintf(stderr, "secrets: %s\n", storage.error().Message().c_str());
    return 1;
  }
  if (Error err = secrets::AddStorage(**storage)) {
    std::fprintf(stderr, "secrets: %s\n", err.Message().c_str());
    return 1;
  }
  localregion::LocalRegion want{.root = root.lexically_normal().string(), .region = argv[3], .bucket = argv[4]};
  if (Error err = localregion::ensureLocalRegion(ctx, *facade, **storage, want)) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { finish(run(argc, argv)); }
