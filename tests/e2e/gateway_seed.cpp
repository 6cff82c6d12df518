// Seeds a server's configuration store for end-to-end tests with an active
// cloud-gateway backend (an endpoint and its access and secret keys: an
// Azure account and key, a B2 application key id and key), whose one
// upstream region becomes the default virtual region.
//
// Usage: gateway_seed <properties file> <backend name> <endpoint> <access key> <secret key> <region>
#include <cstdio>
#include <string>

#include "pkg/conf/backend.h"
#include "tests/e2e/seed_facade.h"

using namespace vorerero;

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s props name endpoint access-key secret-key region\n", argv[0]);
    return 2;
  }
  const std::string name = argv[2], endpoint = argv[3], access = argv[4], secret = argv[5], region = argv[6];
  auto ctx = Context::Background();
  auto opened = e2eseed::open(ctx, argv[1]);
  if (!opened) return 1;
  conf::Storage& store = opened->facade->Storage();
  auto fail = [](const char* what, const Error& err) {
    std::fprintf(stderr, "%s: %s\n", what, err.Message().c_str());
    return 1;
  };
  conf::Backend b = conf::NewBackend(name, endpoint, "awsV4", {{region, region}});
  if (Error err = store.AddBackend(ctx, b)) return fail("backend", err);
  if (Error err = opened->secrets->WriteBackendCreds(ctx, b.ID, {access, secret})) return fail("credentials", err);
  if (Error err = store.ActivateBackend(ctx, name)) return fail("activate", err);
  if (Error err = store.SetDefaultVirtualRegion(ctx, region)) return fail("default region", err);
  return 0;
}
