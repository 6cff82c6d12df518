// The metrics endpoint: the registry it serves (the process's own figures,
// then the server's families, the figures collected at each scrape and the
// scrape counts), the collector, and the sampler behind the dashboard's
// process figures.
//
// Thread safety: any thread. Concurrent scrapes share one gathering.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/bridge/bridge.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/http/request.h"
#include "pkg/metrics/registry.h"
#include "pkg/wbc/evict.h"

namespace vorerero::cmd {

// Process figures the sampler keeps for the dashboard, all 0 at start.
struct ProcessSamples {
  std::atomic<double> memoryPercent{0};
  std::atomic<uint64_t> threads{0};
  std::atomic<uint64_t> uptimeMillis{0};
  std::atomic<uint64_t> connections{0};
};
ProcessSamples& processSamples();

// What a scrape reads beyond the process; the defaults are the process's.
struct ScrapeSources {
  std::function<std::shared_ptr<bridge::Bridge>()> bridge;
  // The cache cluster client, or null while none exists.
  std::function<std::shared_ptr<wbc::EvictionClient>()> cluster;
};
ScrapeSources processScrapeSources();

// The node whose figures the cache gauges show: the answering node with the
// smallest total space (the first on a tie); without one, the last node's
// error (none for an empty cluster).
Result<tarnel::cache::NodeInfo> getCacheNodeInfo(const Context& ctx, const wbc::EvictionClient& client);

// Whether the default KMS provider is Vault; no default is false.
Result<bool> vorereroUsesVaultKMSForGSE(const Context& ctx, bridge::Bridge& b);

struct PendingScrape;

class MetricsEndpoint {
 public:
  explicit MetricsEndpoint(ScrapeSources sources);
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // The exposition text of one gathering; a scrape arriving while another
  // gathers waits for that one and serves its text.
  std::string Scrape();
  // The route's handler: Scrape, counted by status code and in flight.
  // The route is anonymous and a waiting scrape holds a request worker (a
  // gathering waits up to 10 s for the cache cluster), so beyond
  // MaxScrapesInFlight at once a scrape is answered 503 at once.
  http::Handler Handler();
  // A quarter of the default request workers (3 per processor), at least 32.
  int MaxScrapesInFlight() const { return maxScrapesInFlight_; }
  int ScrapesInFlight() const { return scrapesInFlight_.load(); }

  // Refreshes provider_region_cache_status from the read-cache settings.
  void updateCachedBackendMetric(const Context& ctx);

  // Starts the sampler: at once, then every `every`, until Stop.
  void StartSampler(std::chrono::milliseconds every = std::chrono::seconds(3));
  void Stop();

 private:
  std::vector<metrics::FamilySnapshot> gather();
  void collect(std::vector<metrics::FamilySnapshot>& out);
  void sampleOnce();

  ScrapeSources sources_;
  metrics::Registry registry_;
  std::shared_ptr<metrics::Family<metrics::Counter>> scrapes_;
  std::shared_ptr<metrics::Gauge> inFlight_;
  const int maxScrapesInFlight_;
  std::atomic<int> scrapesInFlight_{0};

  std::mutex labelsMu_;  // guards cachedRegionLabels_
  std::map<std::string, std::pair<std::string, std::string>> cachedRegionLabels_;

  std::mutex scrapeMu_;  // guards pending_
  std::shared_ptr<PendingScrape> pending_;

  // Sampler state: the previous CPU reading.
  std::chrono::nanoseconds lastCPU_{0};
  std::chrono::steady_clock::time_point lastSample_{};
  bool sampled_ = false;
  std::mutex stopMu_;  // guards stopping_
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::thread sampler_;
};

}  // namespace vorerero::cmd
