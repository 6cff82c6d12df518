// Seeds a server's configuration store for end-to-end tests with an active
// Swift backend (auth v1), whose one upstream region becomes the default
// virtual region.
//
// Usage: swift_seed <properties file> <auth URL> <user> <key> <region>
#include <cstdio>
#include <string>

#include "pkg/conf/backend.h"
#include "tests/e2e/seed_facade.h"

using namespace vorerero;

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s props auth-url user key region\n", argv[0]);
    return 2;
  }
  const std::string url = argv[2], user = argv[3], key = argv[4], region = argv[5];
  auto ctx = Context::Background();
  auto opened = e2eseed::open(ctx, argv[1]);
  if (!opened) return 1;
  conf::Storage& store = opened->facade->Storage();
  auto fail = [](const char* what, const Error& err) {
    std::fprintf(stderr, "%s: %s\n", what, err.Message().c_str());
    return 1;
  };
  conf::Backend b = conf::NewBackend("swift", url, "swiftV1", {{region, region}});
  if (Error err = store.AddBackend(ctx, b)) return fail("backend", err);
  if (Error err = opened->secrets->WriteBackendCreds(ctx, b.ID, {user, key})) return fail("credentials", err);
  if (Error err = store.ActivateBackend(ctx, "swift")) return fail("activate", err);
  if (Error err = store.SetDefaultVirtualRegion(ctx, region)) return fail("default region", err);
  return 0;
}
