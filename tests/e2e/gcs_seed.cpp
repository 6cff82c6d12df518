// Seeds a server's configuration store for end-to-end tests with an active
// Google Cloud Storage backend (an endpoint and a service-account key file),
// whose one upstream region becomes the default virtual region.
//
// Usage: gcs_seed <properties file> <endpoint> <key file path> <region>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "pkg/conf/backend.h"
#include "tests/e2e/seed_facade.h"

using namespace vorerero;

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s props endpoint keyfile region\n", argv[0]);
    return 2;
  }
  const std::string endpoint = argv[2], region = argv[4];
  std::ifstream in(argv[3]);
  std::stringstream keyFile;
  keyFile << in.rdbuf();
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[3]);
    return 2;
  }
  auto ctx = Context::Background();
  auto opened = e2eseed::open(ctx, argv[1]);
  if (!opened) return 1;
  conf::Storage& store = opened->facade->Storage();
  auto fail = [](const char* what, const Error& err) {
    std::fprintf(stderr, "%s: %s\n", what, err.Message().c_str());
    return 1;
  };
  conf::Backend b = conf::NewBackend("gcs", endpoint, "google", {{region, region}});
  if (Error err = store.AddBackend(ctx, b)) return fail("backend", err);
  if (Error err = opened->secrets->WriteBackendJSON(ctx, b.ID, keyFile.str())) return fail("key file", err);
  if (Error err = store.ActivateBackend(ctx, "gcs")) return fail("activate", err);
  if (Error err = store.SetDefaultVirtualRegion(ctx, region)) return fail("default region", err);
  return 0;
}
