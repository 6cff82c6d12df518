// Seeds a server's configuration store for end-to-end tests: an active
// filesystem backend over a directory, whose one upstream region (named as
// its simple virtual region, as filesystem backends must be) becomes the
// default virtual region. The S3 and admin paths refuse new
// filesystem backends, so the store is written directly.
//
// Usage: region_seed <properties file> <backend name> <root directory> <virtual region>
#include <cstdio>

#include "pkg/conf/backend.h"
#include "tests/e2e/seed_facade.h"

using namespace vorerero;

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s props backend root region\n", argv[0]);
    return 2;
  }
  const std::string name = argv[2], root = argv[3], region = argv[4];
  auto ctx = Context::Background();
  auto opened = e2eseed::open(ctx, argv[1]);
  if (!opened) return 1;
  conf::Storage& store = opened->facade->Storage();
  conf::Backend b = conf::NewBackend(name, "file://" + root, "fs", {{region, region}});
  auto fail = [](const char* what, const Error& err) {
    std::fprintf(stderr, "%s: %s\n", what, err.Message().c_str());
    return 1;
  };
  if (Error err = store.AddBackend(ctx, b)) return fail("backend", err);
  if (Error err = opened->secrets->WriteBackendCreds(ctx, b.ID, {"fs-key", "fs-secret"})) {
    return fail("credentials", err);
  }
  if (Error err = store.ActivateBackend(ctx, name)) return fail("activate", err);
  if (Error err = store.SetDefaultVirtualRegion(ctx, region)) return fail("default region", err);
  return 0;
}
