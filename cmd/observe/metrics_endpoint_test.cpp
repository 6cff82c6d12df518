/*
 * Tests the choice of cache node, the region series, the served text, the scrape limit and the
 * sampler, with in-memory fakes in place of the bridge and the cluster. Tests change the fakes'
 * public fields between scrapes, and since the endpoint asks its sources anew each time, the next
 * text shows the change. The scrape counters belong to each endpoint, but bridgeMetrics() is
 * shared by all tests in the process, so tests that set up regions use different region names.
 */
#include "cmd/observe/metrics_endpoint.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "cmd/bridge/testing/stub_bridge.h"
#include "cmd/metrics/bridge_metrics.h"
#include "pkg/conf/errors.h"
#include "tarnel/pkg/cache/errors.h"

namespace vorerero::cmd {
namespace {

using tarnel::cache::NodeInfo;

// Returns whatever answers holds at the time of the call, so a test can switch between full,
// partial and failed replies without building a new endpoint.
class FakeCluster : public wbc::EvictionClient {
 public:
  tarnel::cache::Answers<NodeInfo> answers;
  tarnel::cache::Answers<NodeInfo> InfoCluster(const Context&) const override { return answers; }
  Error Remove(const Context&, const UUID&) const override { return {}; }
};

// Serves its settings and regions from plain fields. An ID absent from regions yields an error,
// which is how a test provokes a failed lookup.
class FakeBridge : public bridge::testing::StubBridge {
 public:
  bridge::ReadCacheConfig cache;
  std::map<std::string, conf::VirtualRegion> regions;
  int backendListings = 0;
  Result<bridge::BackendList> GetBackends(const Context&) override {
    ++backendListings;
    // An empty listing is still a success, so collect goes on past the backends to the vault
    // status.
    return bridge::BackendList{};
  }
  Result<bridge::ReadCacheConfig> GetReadCacheConfig(const Context&) override { return cache; }
  Result<conf::VirtualRegion> GetVirtualRegionByID(const Context&, const std::string& id) override {
    auto it = regions.find(id);
    if (it == regions.end()) return Unexpected(errors::New("no such region"));
    return it->second;
  }
  Result<bridge::KMSProvider> DefaultKMS(const Context&) override {
    // The plain error, which vorereroUsesVaultKMSForGSE turns into false and not into a failure.
    return Unexpected(conf::ErrDefaultKMSProviderNotFound);
  }
};

NodeInfo node(uint64_t total, uint64_t avail) { return NodeInfo{.SpaceTotal = total, .SpaceAvail = avail}; }

TEST(CacheNodeInfoTest, SmallestAnsweringNode) {
  FakeCluster c;
  struct Case {
    std::string name;
    tarnel::cache::Answers<NodeInfo> answers;
    uint64_t total;  // 0: an error is expected
    // Kept apart from total because an empty cluster also has a total of 0, yet succeeds.
    bool fails;
  };
  Error down = errors::New("node down");
  // In "one fails" the failed node's slot holds 50, the smallest total, so the expected 200 proves
  // that a slot with an error is skipped even when filled. The last case also has a filled slot,
  // but its error is not split by node and so fails the call.
  std::vector<Case> cases = {
      {"all answer", {{node(300, 1), node(100, 2), node(200, 3)}, {}}, 100, false},
      {"tie keeps the first", {{node(100, 7), node(100, 8)}, {}}, 100, false},
      {"one fails",
       {{node(50, 0), node(300, 1), node(200, 3)}, tarnel::cache::NodesError{{down, Error{}, Error{}}}},
       200,
       false},
      {"every node fails", {{std::nullopt, std::nullopt}, tarnel::cache::NodesError{{down, down}}}, 0, true},
      {"empty cluster", {{}, {}}, 0, false},
      {"a failure of the whole ask", {{node(1, 1)}, errors::New("no connection")}, 0, true},
  };
  for (auto& tc : cases) {
    c.answers = tc.answers;
    auto info = getCacheNodeInfo(Context::Background(), c);
    EXPECT_EQ(!info, tc.fails) << tc.name;
    if (info) {
      EXPECT_EQ(info->SpaceTotal, tc.total) << tc.name;
    }
  }
}

// Each call runs a complete scrape, so it sees the fakes as they are at that moment.
bool scrapeHas(MetricsEndpoint& e, std::string_view text) { return e.Scrape().find(text) != std::string::npos; }

// Takes one endpoint through no cluster, a cluster where one of two nodes answers, and one where
// none does. The gauges must appear and then vanish again, not keep their last value.
TEST(MetricsEndpointTest, CacheGaugesOnlyWithAClusterThatAnswers) {
  auto b = std::make_shared<FakeBridge>();
  auto cluster = std::make_shared<FakeCluster>();
  // Captured by reference below, so assigning it later gives the running endpoint a cluster. It is
  // declared before the endpoint and therefore outlives it.
  std::shared_ptr<wbc::EvictionClient> current;
  MetricsEndpoint e({.bridge = [b] { return b; }, .cluster = [&current] { return current; }});
  EXPECT_FALSE(scrapeHas(e, "vorerero_bridge_cache_storage_bytes"));
  current = cluster;
  // The first node's entry is an empty Error, meaning no failure, so its 1000 and 400 are used;
  // the second has an error and no figures.
  cluster->answers = {{node(1000, 400), std::nullopt}, tarnel::cache::NodesError{{Error{}, errors::New("x")}}};
  std::string text = e.Scrape();
  // The newline in the search text pins the whole value: 10000 would not match.
  EXPECT_NE(text.find("vorerero_bridge_cache_storage_bytes 1000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("vorerero_bridge_cache_storage_free_bytes 400\n"), std::string::npos);
  cluster->answers = {{std::nullopt}, tarnel::cache::NodesError{{errors::New("x")}}};
  EXPECT_FALSE(scrapeHas(e, "vorerero_bridge_cache_storage_bytes"));
  // The process figures and the scrape counts are served as well.
  text = e.Scrape();
  // Only the names are checked, since the values depend on the machine and the moment.
  for (std::string_view name : {"process_resident_memory_bytes", "vorerero_bridge_threads", "vorerero_bridge_uptime",
                                "vorerero_bridge_connections", "promhttp_metric_handler_requests_in_flight"}) {
    EXPECT_NE(text.find(name), std::string::npos) << name;
  }
}

// Gives each upstream region a random ID once. The fake then returns the same stored region at
// each lookup, so the ID stays stable; a new ID each time would look like one region dropped and
// another added.
conf::VirtualRegion regionWith(const std::vector<std::pair<std::string, std::string>>& upstreams) {
  conf::VirtualRegion vr;
  for (const auto& [name, endpoint] : upstreams) {
    auto ur = std::make_shared<conf::UpstreamRegion>();
    ur->ID = UUID::NewRandom();
    ur->Name = name;
    ur->Backend = std::make_shared<conf::Backend>();
    ur->Backend->Endpoint = endpoint;
    vr.UpstreamRegions.push_back(ur);
  }
  return vr;
}

// Drives updateCachedBackendMetric directly through a good read, a failed lookup and another good
// read, and only then looks at the text.
TEST(MetricsEndpointTest, CacheStatusFollowsTheReadCacheSettings) {
  auto b = std::make_shared<FakeBridge>();
  b->regions["r1"] = regionWith({{"cache-east", "https://s3.amazonaws.com"}});
  b->regions["r2"] = regionWith({{"cache-west", "https://s3.wasabisys.com"}});
  b->cache.Regions = {"r1", "r2"};
  MetricsEndpoint e({.bridge = [b] { return b; }, .cluster = [] { return nullptr; }});
  // Looks under both providers the endpoints map to, so the checks below need only the region's
  // name.
  auto has = [&](std::string_view region) {
    return bridgeMetrics().providerRegionCacheStatus.Find({"amazon", region}) != nullptr ||
           bridgeMetrics().providerRegionCacheStatus.Find({"wasabi", region}) != nullptr;
  };
  e.updateCachedBackendMetric(Context::Background());
  EXPECT_TRUE(has("cache-east"));
  EXPECT_TRUE(has("cache-west"));
  // A lookup that fails changes nothing, even for a region dropped with it.
  b->cache.Regions = {"r1", "missing"};
  e.updateCachedBackendMetric(Context::Background());
  EXPECT_TRUE(has("cache-west"));
  // Once the settings read again, the dropped region's series goes.
  b->cache.Regions = {"r1"};
  // The failed run left the remembered labels alone, so they still hold cache-west, and this run
  // can find it missing and remove it.
  e.updateCachedBackendMetric(Context::Background());
  EXPECT_TRUE(has("cache-east"));
  EXPECT_FALSE(has("cache-west"));
  // The series is served once although two collectables hold it.
  std::string text = e.Scrape();
  size_t first = text.find("vorerero_bridge_provider_region_cache_status{");
  ASSERT_NE(first, std::string::npos);
  // The inner search finds the first match and the outer one starts one character later, so
  // finding nothing there means the series occurs once.
  EXPECT_EQ(text.find("region=\"cache-east\"} 1", text.find("region=\"cache-east\"} 1", first) + 1), std::string::npos);
  EXPECT_EQ(text.find("# TYPE vorerero_bridge_provider_region_cache_status",
                      text.find("# TYPE vorerero_bridge_provider_region_cache_status") + 1),
            std::string::npos);
}

// Records a reply in memory. The code starts at 0, so a handler that never sets a status cannot
// pass for one that answered 200.
class Writer : public http::ResponseWriter {
 public:
  http::Header h;
  std::string body;
  int code = 0;
  http::Header& Headers() override { return h; }
  void WriteHeader(int c) override { code = c; }
  Error Write(std::span<const char> d) override {
    // Appends, so a reply written in several pieces is kept whole.
    body.append(d.data(), d.size());
    return {};
  }
  Error Flush() override { return {}; }
};

// Unlike the test above, this never refreshes the series by hand: the scrape has to do it before
// gathering. Were the refresh to come after, the second text would still carry cache-south.
TEST(MetricsEndpointTest, AScrapeServesTheCacheStatusOfTheSettingsItRead) {
  auto b = std::make_shared<FakeBridge>();
  b->regions["n1"] = regionWith({{"cache-north", "https://s3.amazonaws.com"}});
  b->regions["s1"] = regionWith({{"cache-south", "https://s3.amazonaws.com"}});
  b->cache.Regions = {"n1", "s1"};
  MetricsEndpoint e({.bridge = [b] { return b; }, .cluster = [] { return nullptr; }});
  EXPECT_NE(e.Scrape().find("region=\"cache-south\"} 1"), std::string::npos);
  b->cache.Regions = {"n1"};
  std::string text = e.Scrape();
  EXPECT_NE(text.find("region=\"cache-north\"} 1"), std::string::npos) << text;
  EXPECT_EQ(text.find("cache-south"), std::string::npos) << text;
}

// Needs two requests because a scrape is counted only after its text is made.
TEST(MetricsEndpointTest, ScrapesAreCountedByStatus) {
  auto b = std::make_shared<FakeBridge>();
  MetricsEndpoint e({.bridge = [b] { return b; }, .cluster = [] { return nullptr; }});
  http::Request r;
  Writer w1, w2;
  e.Handler()(w1, r);
  e.Handler()(w2, r);
  EXPECT_EQ(w2.code, 200);
  EXPECT_EQ(http::HeaderGet(w2.h, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // The second text shows 1, the first request, as its own count comes later. The in-flight gauge
  // also shows 1, but there it is the second request itself.
  EXPECT_NE(w2.body.find("promhttp_metric_handler_requests_total{code=\"200\"} 1\n"), std::string::npos) << w2.body;
  EXPECT_NE(w2.body.find("promhttp_metric_handler_requests_in_flight 1\n"), std::string::npos);
}

// A cluster that answers only once released.
class HeldCluster : public wbc::EvictionClient {
 public:
  // Waits for Release alone and ignores the context, so the 10 second limit set by
  // getCacheNodeInfo does not end the wait. The flag stays set, so later calls return at once.
  tarnel::cache::Answers<NodeInfo> InfoCluster(const Context&) const override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return released_; });
    // No slots and no error read as an empty cluster, so the scrape carries on normally.
    return {};
  }
  Error Remove(const Context&, const UUID&) const override { return {}; }
  void Release() {
    {
      std::lock_guard lock(mu_);
      // Set under the lock, so a caller cannot test the flag, miss the notification and then sleep
      // on.
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool released_ = false;
};

// Fills every slot with blocked scrapes, checks that one more is refused while they still wait,
// then releases them and checks that the slots are free again.
TEST(MetricsEndpointTest, ScrapesBeyondTheLimitAreRefusedAtOnce) {
  auto b = std::make_shared<FakeBridge>();
  auto cluster = std::make_shared<HeldCluster>();
  MetricsEndpoint e({.bridge = [b] { return b; }, .cluster = [cluster] { return cluster; }});
  auto handler = e.Handler();
  // Sized up front and never resized, so the reference each thread holds stays valid. Each thread
  // writes its own element and needs no lock.
  std::vector<int> codes(static_cast<size_t>(e.MaxScrapesInFlight()));
  std::vector<std::thread> waiting;
  for (auto& code : codes) {
    waiting.emplace_back([&handler, &code] {
      Writer w;
      http::Request r;
      handler(w, r);
      code = w.code;
    });
  }
  // Every slot is taken by a scrape waiting on the held cluster.
  while (e.ScrapesInFlight() < e.MaxScrapesInFlight()) std::this_thread::yield();
  Writer refused;
  http::Request r;
  // Runs on the test's own thread while the cluster is held: if this request waited like the
  // others, Release would never be reached and the test would hang.
  handler(refused, r);
  EXPECT_EQ(refused.code, 503);
  cluster->Release();
  // The joins make the threads' codes readable here and ensure that all their slots are given back
  // before the next request.
  for (auto& t : waiting) t.join();
  for (int code : codes) EXPECT_EQ(code, 200);
  Writer after;
  handler(after, r);
  EXPECT_EQ(after.code, 200);
  // The refused request gathered nothing itself, so its 503 can only be seen in a later text.
  EXPECT_NE(after.body.find("promhttp_metric_handler_requests_total{code=\"503\"} 1\n"), std::string::npos)
      << after.body;
}

// With an interval of an hour, a Stop that waited for the next sample would hang the test.
TEST(MetricsEndpointTest, SamplerStopsAtOnce) {
  auto b = std::make_shared<FakeBridge>();
  MetricsEndpoint e({.bridge = [b] { return b; }, .cluster = [] { return nullptr; }});
  e.StartSampler(std::chrono::hours(1));
  e.Stop();  // does not wait out the interval
  // The sampler takes its first sample before it tests the stop flag, and Stop joins the thread,
  // so the figure is there however soon Stop is called.
  EXPECT_GT(processSamples().threads.load(), 0u);
}

}  // namespace
}  // namespace vorerero::cmd
