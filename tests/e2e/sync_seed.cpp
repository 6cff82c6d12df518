// Seeds what the sync end-to-end tests need into a server's configuration,
// as an administrator would through the admin API:
//   sync_seed <props> s3-region <backend name> <endpoint> <virtual region>
//       an active S3 backend (keys "testing") whose upstream region
//       "us-east-1" is the simple virtual region given;
//   sync_seed <props> move <bucket> <virtual region>
//       the bucket's upstream bucket made in the region, the bucket moved
//       there, and a "ready" sync job from its old region created.
#include <cstdio>

#include "cmd/bridge/router/routing.h"
#include "internal/synceng/engine.h"
#include "pkg/conf/backend.h"
#include "tests/e2e/seed_facade.h"

using namespace vorerero;

namespace {

int fail(const char* what, const Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err.Message().c_str());
  return 1;
}

int addS3Region(const Context& ctx, e2eseed::Opened& opened, const std::string& name, const std::string& endpoint,
                const std::string& region) {
  conf::Storage& store = opened.facade->Storage();
  conf::Backend b = conf::NewBackend(name, endpoint, "awsV4", {{"us-east-1", region}});
  if (Error err = store.AddBackend(ctx, b)) return fail("backend", err);
  if (Error err = opened.secrets->WriteBackendCreds(ctx, b.ID, {"testing", "testing"})) return fail("keys", err);
  if (Error err = store.ActivateBackend(ctx, name)) return fail("activate", err);
  return 0;
}

int move(const Context& ctx, e2eseed::Opened& opened, const std::string& bucket, const std::string& regionName) {
  bridge::bridgeConfig& facade = *opened.facade;
  auto vb = facade.GetBucket(ctx, bucket);
  if (!vb) return fail("bucket", vb.error());
  auto region = facade.GetVirtualRegionByName(ctx, regionName);
  if (!region) return fail("region", region.error());
  const std::string from = vb->VirtualRegionID.String();
  std::shared_ptr<bridge::Bridge> shared(&facade, [](bridge::Bridge*) {});
  bridge::router::Environment env;
  env.bridge = [shared] { return shared; };
  env.secretsStorage = [s = opened.secrets](const std::string&) -> Result<std::shared_ptr<secrets::SecretsStorage>> {
    return s;
  };
  env.hub = nullptr;
  auto routing = bridge::router::NewRouting(env);
  auto router = routing->NewBackendRouterFromRegionID(ctx, region->ID.String());
  if (!router) return fail("router", router.error());
  // The upstream bucket records, the bucket on the backend, then active (the
  // facade's own AddUpstreamBuckets routes through the running server's
  // process-wide facade, which this tool has not).
  std::vector<conf::UpstreamBucket> records;
  auto regionCopy = std::make_shared<conf::VirtualRegion>(*region);
  for (const auto& ur : region->UpstreamRegions) {
    conf::UpstreamBucket ub;
    ub.VirtualRegionID = region->ID;
    ub.VirtualRegion = regionCopy;
    ub.UpstreamRegionID = ur->ID;
    ub.UpstreamRegion = ur;
    ub.VirtualBucketID = vb->ID;
    records.push_back(std::move(ub));
  }
  conf::Storage& store = facade.Storage();
  if (Error err = store.AddUpstreamBuckets(ctx, records)) return fail("upstream bucket record", err);
  auto moved = store.VirtualBucket(ctx, bucket, {"active"});
  if (!moved) return fail("bucket", moved.error());
  if (Error err = (*router)->MakeBucket(ctx, *moved)) return fail("upstream bucket", err);
  if (Error err = store.ActivateUpstreamBuckets(ctx, vb->ID, region->ID)) return fail("activate", err);
  routing->Shutdown();
  if (Error err = facade.SetVirtualRegion(ctx, *moved, *region)) return fail("move", err);
  auto engine =
      synceng::NewEngine(synceng::NewPostgresJobService(facade.DB()), nullptr, std::chrono::seconds(120), {}, {});
  if (!engine) return fail("engine", engine.error());
  auto job = (*engine)->CreateJob(ctx, bucket, from, region->ID.String(), "ready");
  if (!job) return fail("job", job.error());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s props s3-region name endpoint region | move bucket region\n", argv[0]);
    return 2;
  }
  auto ctx = Context::Background();
  auto opened = e2eseed::open(ctx, argv[1]);
  if (!opened) return 1;
  const std::string command = argv[2];
  if (command == "s3-region" && argc >= 6) return addS3Region(ctx, *opened, argv[3], argv[4], argv[5]);
  if (command == "move") return move(ctx, *opened, argv[3], argv[4]);
  std::fprintf(stderr, "unknown command %s\n", command.c_str());
  return 2;
}
