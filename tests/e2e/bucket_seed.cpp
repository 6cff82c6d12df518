// Seeds an active virtual bucket into a server's configuration store for
// end-to-end tests whose own bucket creation is not what they test; the
// store makes its upstream buckets as bucket creation does.
//
// Usage: bucket_seed <properties file> <bucket> <virtual region> <versioning>
#include <cstdio>

#include "tests/e2e/seed_facade.h"

using namespace vorerero;

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s props bucket region versioning\n", argv[0]);
    return 2;
  }
  const std::string name = argv[2], region = argv[3], versioning = argv[4];
  auto ctx = Context::Background();
  auto opened = e2eseed::open(ctx, argv[1]);
  if (!opened) return 1;
  conf::Storage& store = opened->facade->Storage();
  auto fail = [](const char* what, const Error& err) {
    std::fprintf(stderr, "%s: %s\n", what, err.Message().c_str());
    return 1;
  };
  if (auto made = store.AddVirtualBucket(ctx, name, region); !made) return fail("bucket", made.error());
  if (versioning != conf::kVersioningDisabled) {
    if (Error err = store.SetVirtualBucketVersioning(ctx, name, versioning)) return fail("versioning", err);
  }
  if (Error err = store.ActivateVirtualBucket(ctx, name)) return fail("activate", err);
  return 0;
}
