/*
 * Runs the real routing over a fixture environment with a faked facade and a backend of provider
 * "fs". The first test stores variants of one region and checks, by the router's concrete type or
 * by the error, which branch each takes. The second writes an object through the simple router,
 * reads it back through the segment lookup and then alters one aspect of the instance at a time.
 * The fake cannot supply a cache region, so the message "not faked" is the sign that a cache
 * branch was taken.
 */
#include "cmd/bridge/router/routing.h"

#include <gtest/gtest.h>

#include "cmd/bridge/router/backend_composite.h"
#include "cmd/bridge/router/backend_simple.h"
#include "cmd/bridge/router/testing/routing_fixture.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/get_object_reader.h"

namespace vorerero::bridge::router {
namespace {

using cmd::fs::testing::Upload;

class RouterFactoryTest : public testing::RoutingTest {
 protected:
  // The base fixture is constructed first, so env_ is ready to be copied here.
  RouterFactoryTest() { routing_ = NewRouting(env_); }
  // Runs before the base fixture is destroyed, so the health checks have ended while the
  // environment they use still exists.
  ~RouterFactoryTest() override { routing_->Shutdown(); }

  // The upstream of the simple router routed, or null.
  static const simpleBackendRouter* simple(const Result<std::shared_ptr<BackendRouter>>& r) {
    // Null stands for a failed result as well as for another router type, so one ASSERT_NE covers
    // both. The pointer is valid only while the result keeps the router alive.
    return r ? dynamic_cast<const simpleBackendRouter*>(r->get()) : nullptr;
  }

  std::shared_ptr<Routing> routing_;
};

TEST_F(RouterFactoryTest, ChoosesTheRouterFromTheRegion) {
  auto local = fsBackend();
  local.region.Default = true;
  // The facade has to be given the region again after the change to Default. The copies below
  // clear the flag so that only this region answers to an empty name.
  bridge_->putRegion(local.region);

  conf::VirtualRegion wbc = local.region;
  wbc.ID = UUID::NewRandom();
  wbc.Name = "#WBC";
  wbc.Restricted = true;
  wbc.Default = false;
  bridge_->putRegion(wbc);

  conf::VirtualRegion rc = local.region;  // unrestricted: an ordinary region
  rc.ID = UUID::NewRandom();
  rc.Name = "#RC";
  rc.Default = false;
  bridge_->putRegion(rc);

  conf::VirtualRegion twoUpstreams = local.region;
  twoUpstreams.ID = UUID::NewRandom();
  twoUpstreams.Name = "two";
  twoUpstreams.Default = false;
  // The same upstream listed twice is enough, since the refusal expected below is about the number
  // of upstreams. The shard settings are unchanged, so the region still counts as a simple one.
  twoUpstreams.UpstreamRegions.push_back(twoUpstreams.UpstreamRegions.front());
  bridge_->putRegion(twoUpstreams);

  conf::VirtualRegion noData = local.region;
  noData.ID = UUID::NewRandom();
  noData.Name = "nodata";
  noData.Default = false;
  // Without data shards the region is no longer singleton, which sends it to the composite router.
  noData.DataShards = 0;
  bridge_->putRegion(noData);

  auto byName = routing_->NewBackendRouterFromRegionName(ctx_, local.region.Name);
  ASSERT_NE(simple(byName), nullptr) << (byName ? "" : byName.error().Message());
  EXPECT_EQ(simple(byName)->upstream().provider, "fs");
  EXPECT_EQ(simple(byName)->upstream().backendID, local.backend.ID.String());
  EXPECT_EQ((*byName)->Regions(), std::vector<std::string>{local.region.ID.String()});
  EXPECT_EQ((*byName)->UpstreamBackends(), std::vector<std::string>{local.backend.ID.String()});

  auto byDefault = routing_->NewBackendRouterFromRegionName(ctx_, "");
  ASSERT_NE(simple(byDefault), nullptr);
  // The empty name must lead to the one region marked as default.
  EXPECT_EQ(simple(byDefault)->upstream().simpleRegion->ID, local.region.ID);

  auto cache = routing_->NewBackendRouterFromRegionID(ctx_, wbc.ID.String());
  ASSERT_FALSE(cache);
  // The cache router asks the facade for the cache region, which this one lacks.
  EXPECT_EQ(cache.error().Message(), "not faked");

  EXPECT_NE(simple(routing_->NewBackendRouterFromRegionID(ctx_, rc.ID.String())), nullptr)
      << "only a restricted region is a cache";

  auto two = routing_->NewBackendRouterFromRegionID(ctx_, twoUpstreams.ID.String());
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error(), conf::ErrTooManyUpstreamRegions);

  // A region of no data shards is not refused here: the composite router's
  // writes refuse it.
  auto composite = routing_->NewBackendRouterFromRegionID(ctx_, noData.ID.String());
  ASSERT_TRUE(composite) << composite.error().Message();
  ASSERT_NE(dynamic_cast<const compositeBackendRouter*>(composite->get()), nullptr);
  EXPECT_EQ((*composite)->Regions(), std::vector<std::string>{noData.ID.String()});
  EXPECT_EQ((*composite)->UpstreamBackends(), std::vector<std::string>{local.backend.ID.String()});
  cmd::ObjectOptions opts{.ActiveSegment = std::make_shared<objectregistry::SegmentInstance>()};
  Upload up("x");
  auto vb = testing::bucketIn("b", noData, "b-0");
  auto refused = (*composite)->PutObject(ctx_, vb, "x", *up, opts);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), errInvalidDispersalType);

  // The region is stored, and its ID led to the cache branch above; by name it is reported just
  // like a region that does not exist.
  auto restrictedByName = routing_->NewBackendRouterFromRegionName(ctx_, "#WBC");
  ASSERT_FALSE(restrictedByName);
  EXPECT_EQ(restrictedByName.error(), conf::ErrVirtualRegionNotFound);
}

// A reader that records its object's information and bytes.
struct readResult {
  std::string data;
  cmd::ObjectInfo info;
};

Result<readResult> readThrough(cmd::MiddlewareLayer& layer, const conf::VirtualBucket& vb,
                               const cmd::ObjectOptions& opts) {
  // The object name is empty although the object was stored as "greeting". The read still finds
  // it, so the active instance in opts must be what locates the data.
  VORERERO_TRY(auto reader, layer.GetObjectNInfo(Context::Background(), vb, "", nullptr, {}, cmd::readLock, opts));
  VORERERO_TRY(std::string data, io::ReadAll(*reader));
  // Both values are copied out because the reader is destroyed on return.
  return readResult{data, reader->ObjInfo};
}

TEST_F(RouterFactoryTest, SegmentLookupReadsWhereTheActiveInstanceLies) {
  auto local = fsBackend();
  auto vb = testing::bucketIn("photos", local.region, "photos-0011223344556677");
  auto router = routing_->NewBackendRouterFromRegionID(ctx_, local.region.ID.String());
  ASSERT_TRUE(router) << router.error().Message();
  // The bucket has to exist before the put. An Error that converts to false means success.
  ASSERT_FALSE((*router)->MakeBucket(ctx_, vb));
  cmd::ObjectOptions opts;
  opts.ActiveSegment = std::make_shared<objectregistry::SegmentInstance>();
  opts.ActiveSegment->ID = "instance-1";
  Upload up("hello world");
  ASSERT_TRUE((*router)->PutObject(ctx_, vb, "greeting", *up, opts));
  // Set only after the put, which does not need the region record; the lookup does.
  opts.ActiveSegment->VirtualRegion = std::make_shared<conf::VirtualRegion>(local.region);

  auto lookup = NewSegmentLookupBackend(routing_);
  conf::VirtualBucket elsewhere;  // the bucket being read plays no part
  auto read = readThrough(*lookup, elsewhere, opts);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->data, "hello world");
  EXPECT_EQ(read->info.BackendID, local.backend.ID.String());

  struct Case {
    std::string name;
    std::function<void(objectregistry::SegmentInstance&)> change;
    std::string wantPrefix;
  };
  // Each case starts from the instance that was just read successfully and changes one aspect. The
  // expected prefix tells which branch of routerForSegment, or which step behind it, gave the
  // answer.
  const Case cases[] = {
      // The instance's dispersal picks the composite router, which finds no
      // coder in an instance that has none.
      {"a replicated instance in a region that is simple now",
       [](objectregistry::SegmentInstance& i) {
         // Only the instance says replication; the region remains singleton. The size 11 is the
         // length of "hello world".
         i.Config.Dispersal = objectregistry::DispersalMethod::Replication;
         i.Segment = std::make_shared<objectregistry::Segment>(objectregistry::Segment{.Size = 11});
       },
       "tarnel: plugin \"\" not registered"},
      {"an instance in the read cache",
       [](objectregistry::SegmentInstance& i) {
         // Alters the instance's loaded record, not the facade's region. VirtualRegionID still
         // names the ordinary region, so reaching the cache proves that the record is what is
         // checked.
         i.VirtualRegion->Name = "#RC";
         i.VirtualRegion->Restricted = true;
       },
       "not faked"},
      {"an instance without its region record", [](objectregistry::SegmentInstance& i) { i.VirtualRegion.reset(); },
       "segment instance read without"},
      {"an instance of an unknown region",
       [](objectregistry::SegmentInstance& i) { i.VirtualRegionID = UUID::NewRandom(); }, "virtual region not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cmd::ObjectOptions changed;
    changed.ActiveSegment = std::make_shared<objectregistry::SegmentInstance>(*opts.ActiveSegment);
    // Copying the instance copies only the shared pointer to its region. Without a region of its
    // own, the renaming in the read cache case would leak into opts and the other cases.
    changed.ActiveSegment->VirtualRegion = std::make_shared<conf::VirtualRegion>(local.region);
    c.change(*changed.ActiveSegment);
    auto got = readThrough(*lookup, elsewhere, changed);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with(c.wantPrefix)) << got.error().Message();
  }
  // Default options carry no active instance, so the lookup fails before it asks for a router.
  auto none = readThrough(*lookup, elsewhere, {});
  ASSERT_FALSE(none);
  // The upload already served the first put, which does not matter, because this call returns
  // without reading it.
  const Error put = lookup->PutObject(ctx_, vb, "x", *up, opts).error();
  EXPECT_TRUE(errors::As<cmd::NotImplemented>(put)) << "the lookup serves reads only";
}

}  // namespace
}  // namespace vorerero::bridge::router
