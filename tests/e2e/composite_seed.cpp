// Seeds a server's configuration store for end-to-end tests with a
// replicated or erasure-coded region over new backends, and makes it the
// default virtual region. Each backend is a filesystem directory ("fs:<root>")
// or an S3 endpoint with its key pair ("s3:<endpoint>:<key>:<secret>").
//
// Usage: composite_seed <properties file> <region> <data shards> <discard 0|1> <backend>...
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/localregion/local_region.h"
#include "pkg/conf/backend.h"
#include "tests/e2e/seed_facade.h"

using namespace vorerero;

namespace {

// The upstream region of a new active S3 backend.
Result<UUID> addS3Backend(const Context& ctx, conf::Storage& store, secrets::SecretsStorage& secrets,
                          const std::string& name, const std::string& spec) {
  // spec: <endpoint>:<key>:<secret>, the endpoint holding its own colons.
  const size_t secretAt = spec.rfind(':');
  const size_t keyAt = spec.rfind(':', secretAt - 1);
  const std::string endpoint = spec.substr(0, keyAt);
  const std::string key = spec.substr(keyAt + 1, secretAt - keyAt - 1);
  const std::string secret = spec.substr(secretAt + 1);
  conf::Backend b = conf::NewBackend(name, endpoint, "awsV4", {{"us-east-1", name}});
  VORERERO_RETURN_IF_ERROR(store.AddBackend(ctx, b));
  VORERERO_RETURN_IF_ERROR(secrets.WriteBackendCreds(ctx, b.ID, {key, secret}));
  VORERERO_RETURN_IF_ERROR(store.ActivateBackend(ctx, name));
  VORERERO_TRY(conf::Backend saved, store.BackendByName(ctx, name));
  return saved.UpstreamRegions.front()->ID;
}

Result<UUID> addFsBackend(const Context& ctx, conf::Storage& store, secrets::SecretsStorage& secrets,
                          const std::string& name, const std::string& root) {
  VORERERO_RETURN_IF_ERROR(localregion::addFilesystemBackend(ctx, store, secrets, name, root, name));
  VORERERO_TRY(conf::Backend saved, store.BackendByName(ctx, name));
  return saved.UpstreamRegions.front()->ID;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s props region data-shards discard backend...\n", argv[0]);
    return 2;
  }
  const std::string region = argv[2];
  const int64_t data = std::atoll(argv[3]);
  const bool discard = std::string(argv[4]) == "1";
  auto ctx = Context::Background();
  auto opened = e2eseed::open(ctx, argv[1]);
  if (!opened) return 1;
  conf::Storage& store = opened->facade->Storage();
  auto fail = [](const std::string& what, const Error& err) {
    std::fprintf(stderr, "%s: %s\n", what.c_str(), err.Message().c_str());
    return 1;
  };
  std::vector<std::string> upstreams;
  for (int i = 5; i < argc; ++i) {
    const std::string spec = argv[i];
    const std::string name = region + "-" + std::to_string(i - 5);
    Result<UUID> id = spec.starts_with("fs:") ? addFsBackend(ctx, store, *opened->secrets, name, spec.substr(3))
                                              : addS3Backend(ctx, store, *opened->secrets, name, spec.substr(3));
    if (!id) return fail("backend " + spec, id.error());
    upstreams.push_back(id->String());
  }
  auto vr = conf::NewVirtualRegion(region, data, discard, "balanced", upstreams);
  if (!vr) return fail("region", vr.error());
  if (Error err = store.AddVirtualRegion(ctx, *vr)) return fail("region", err);
  if (Error err = store.SetDefaultVirtualRegion(ctx, region)) return fail("default region", err);
  return 0;
}
