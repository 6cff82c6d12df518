// Seeds an active virtual bucket into a server's configuration store for
// end-to-end tests of objects, with its upstream bucket made in the region,
// for servers whose S3 bucket creation is not the subject of the test.
//
// Usage: bucket_seed <properties file> <bucket> <virtual region> <versioning> [caching: on|off, default off]
#include <cstdio>

#include "cmd/bridge/router/routing.h"
#include "tests/e2e/seed_facade.h"

using namespace vorerero;

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s props bucket region versioning [caching]\n", argv[0]);
    return 2;
  }
  const std::string name = argv[2], region = argv[3], versioning = argv[4];
  const bool caching = argc > 5 && std::string(argv[5]) == "on";
  auto ctx = Context::Background();
  auto opened = e2eseed::open(ctx, argv[1]);
  if (!opened) return 1;
  auto fail = [](const char* what, const Error& err) {
    std::fprintf(stderr, "%s: %s\n", what, err.Message().c_str());
    return 1;
  };
  conf::Storage& store = opened->facade->Storage();
  auto vb = store.AddVirtualBucket(ctx, name, region);
  if (!vb) return fail("bucket", vb.error());
  std::shared_ptr<bridge::Bridge> facade(opened->facade.get(), [](bridge::Bridge*) {});
  bridge::router::Environment env;
  env.bridge = [facade] { return facade; };
  env.secretsStorage = [s = opened->secrets](const std::string&) -> Result<std::shared_ptr<secrets::SecretsStorage>> {
    return s;
  };
  env.hub = nullptr;
  auto routing = bridge::router::NewRouting(env);
  auto router = routing->NewBackendRouterFromRegionName(ctx, region);
  if (!router) return fail("router", router.error());
  if (Error err = (*router)->MakeBucket(ctx, *vb)) return fail("upstream bucket", err);
  routing->Shutdown();
  if (versioning != "Disabled") {
    if (Error err = store.SetVirtualBucketVersioning(ctx, name, versioning)) return fail("versioning", err);
  }
  if (Error err = store.SetVirtualBucketCaching(ctx, name, caching)) return fail("caching", err);
  if (Error err = store.ActivateVirtualBucket(ctx, name)) return fail("activate", err);
  return 0;
}
