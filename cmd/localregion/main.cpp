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
#include "cmd/startup/open_configuration.h"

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
  auto opened = startup::openConfiguration(ctx, argv[1]);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().Message().c_str());
    return 1;
  }
  // The bucket is made through the router, which reaches the facade and
  // the backend's secrets as the server's does.
  bridge::setGlobalBridge(opened->facade);
  if (Error err = secrets::AddStorage(*opened->secrets)) {
    std::fprintf(stderr, "secrets: %s\n", err.Message().c_str());
    return 1;
  }
  localregion::LocalRegion want{.root = root.lexically_normal().string(), .region = argv[3], .bucket = argv[4]};
  if (Error err = localregion::ensureLocalRegion(ctx, *opened->facade, *opened->secrets, want)) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { finish(run(argc, argv)); }
