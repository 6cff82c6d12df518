// Seeds a server's configuration store for end-to-end tests with an active
// Azure backend (a storage account's endpoint and key), whose one upstream
// region becomes the default virtual region.
//
// Usage: azure_seed <properties file> <endpoint> <account> <account key> <region>
#include <cstdio>
#include <string>

#include "pkg/conf/backend.h"
#include "tests/e2e/seed_facade.h"

using namespace vorerero;

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s props endpoint account key region\n", argv[0]);
    return 2;
  }
  const std::string endpoint = argv[2], account = argv[3], key = argv[4], region = argv[5];
  auto ctx = Context::Background();
  auto opened = e2eseed::open(ctx, argv[1]);
  if (!opened) return 1;
  conf::Storage& store = opened->facade->Storage();
  auto fail = [](const char* what, const Error& err) {
    std::fprintf(stderr, "%s: %s\n", what, err.Message().c_str());
    return 1;
  };
  conf::Backend b = conf::NewBackend("azure", endpoint, "awsV4", {{region, region}});
  if (Error err = store.AddBackend(ctx, b)) return fail("backend", err);
  if (Error err = opened->secrets->WriteBackendCreds(ctx, b.ID, {account, key})) return fail("credentials", err);
  if (Error err = store.ActivateBackend(ctx, "azure")) return fail("activate", err);
  if (Error err = store.SetDefaultVirtualRegion(ctx, region)) return fail("default region", err);
  return 0;
}
