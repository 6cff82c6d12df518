/*
 * Builds the Prometheus text of the server's metrics and serves it over HTTP. A request passes
 * Handler, which limits and counts it, then Scrape, where one caller gathers and concurrent ones
 * wait for the same text. The gathering first brings the region cache series up to date, then puts
 * the process figures ahead of what the registry yields, including the collectors the constructor
 * registers. Apart from scrapes, a sampler thread writes the CPU percentage and the figures in
 * processSamples on its own timer. A figure that cannot be read is left out of the text or keeps
 * its last sample; it does not fail the scrape.
 */
#include "cmd/observe/metrics_endpoint.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <future>

#include "cmd/bridge/global_bridge.h"
#include "cmd/logger/logger.h"
#include "cmd/metrics/bridge_metrics.h"
#include "pkg/conf/errors.h"
#include "pkg/conf/provider/provider.h"
#include "pkg/sys/proc.h"
#include "pkg/wbc/process_client.h"
#include "tarnel/pkg/cache/errors.h"

namespace vorerero::cmd {

using metrics::FamilySnapshot;
using metrics::Type;

// One gathering under way. The future is shared because several scrapes read the same text from
// it.
struct PendingScrape {
  std::shared_future<std::string> text;
};

namespace {

// Appends a family holding exactly one series. Despite the name, the type can be chosen: the CPU
// seconds go out as a counter.
void addGauge(std::vector<FamilySnapshot>& out, std::string name, std::string_view help, double value,
              std::vector<metrics::LabelPair> labels = {}, Type type = Type::kGauge) {
  FamilySnapshot fam{.name = std::move(name), .help = std::string(help), .type = type};
  fam.series.push_back({.labels = std::move(labels), .value = value});
  out.push_back(std::move(fam));
}

// The usual process_* figures, first in the scrape.
void collectProcess(std::vector<FamilySnapshot>& out) {
  // Here and below, a reading the system does not give leaves its family out, so a 0 in the text
  // was really measured.
  if (auto cpu = sys::ProcessCPUTime()) {
    addGauge(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
             std::chrono::duration<double>(*cpu).count(), {}, Type::kCounter);
  }
  if (auto n = sys::ProcessOpenFDs()) {
    addGauge(out, "process_open_fds", "Number of open file descriptors.", static_cast<double>(*n));
  }
  if (auto n = sys::ProcessMaxFDs()) {
    addGauge(out, "process_max_fds", "Maximum number of open file descriptors.", static_cast<double>(*n));
  }
  if (auto n = sys::ProcessVirtualBytes()) {
    addGauge(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", static_cast<double>(*n));
  }
  if (auto n = sys::ProcessResidentBytes()) {
    addGauge(out, "process_resident_memory_bytes", "Resident memory size in bytes.", static_cast<double>(*n));
  }
  if (auto t = sys::ProcessStartTime()) {
    addGauge(out, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
             static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count()));
  }
}

// Resident memory as a share of the machine's: 2 GiB of 8 GiB gives 25.
Result<double> memoryPercent() {
  VORERERO_TRY(auto rss, sys::ProcessResidentBytes());
  VORERERO_TRY(auto total, sys::MachineMemoryBytes());
  // A zero total would make the division below yield infinity or NaN, which would then be
  // published.
  if (total == 0) return Unexpected(errors::New("the machine reports no memory"));
  return 100.0 * static_cast<double>(rss) / static_cast<double>(total);
}

}  // namespace

// Created on first use and shared by the whole process, so every endpoint's sampler writes to the
// same figures.
ProcessSamples& processSamples() {
  static ProcessSamples s;
  return s;
}

ScrapeSources processScrapeSources() {
  // Both sources are looked up at each call, not once here, so a bridge or client that is set or
  // replaced later is seen by the next scrape.
  return {.bridge = [] { return bridge::globalBridge(); },
          .cluster = []() -> std::shared_ptr<wbc::EvictionClient> {
            // Loaded once into a local, so the null check and the use concern the same client even
            // if the global changes in between.
            auto client = wbc::ProcessClient.load();
            return client ? wbc::EvictionClientOf(client) : nullptr;
          }};
}

// Asks all nodes within 10 seconds and walks their slots in order, keeping the smallest total so
// far: totals of 300, 100 and 200 yield the second node.
Result<tarnel::cache::NodeInfo> getCacheNodeInfo(const Context& ctx, const wbc::EvictionClient& client) {
  auto [limited, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(10));
  auto answers = client.InfoCluster(limited);
  cancel();
  const std::vector<Error>* perNode = nullptr;
  if (answers.Err) {
    // Only a NodesError can be split by node. Any other error fails the whole call, even if some
    // slots were filled.
    const auto* nodes = errors::As<tarnel::cache::NodesError>(answers.Err);
    if (nodes == nullptr) return Unexpected(answers.Err);
    perNode = &nodes->Errors;
  }
  // A report whose list is not one entry per node says nothing per node.
  if (perNode != nullptr && perNode->size() != answers.Slots.size()) perNode = nullptr;
  const tarnel::cache::NodeInfo* chosen = nullptr;
  Error lastFailure;
  for (size_t i = 0; i < answers.Slots.size(); ++i) {
    // A node reported as failed is passed over even when its slot holds figures.
    if (perNode != nullptr && (*perNode)[i]) {
      lastFailure = (*perNode)[i];
      continue;
    }
    const auto& slot = answers.Slots[i];
    if (!slot) continue;
    // The strict comparison is what keeps the first node on a tie.
    if (chosen == nullptr || slot->SpaceTotal < chosen->SpaceTotal) chosen = &*slot;
  }
  if (chosen != nullptr) return *chosen;
  if (lastFailure) return Unexpected(lastFailure);
  // Reached with neither an answer nor a node's error, as for an empty cluster. This is a success
  // with zeroed figures, so the cache gauges then show 0.
  return tarnel::cache::NodeInfo{};
}

// Has three outcomes for collect: true and false both update the vault status, while an error
// leaves the status as it was.
Result<bool> vorereroUsesVaultKMSForGSE(const Context& ctx, bridge::Bridge& b) {
  auto p = b.DefaultKMS(ctx);
  if (!p) {
    // The plain error, not one that wraps it.
    if (p.error().Message() == conf::ErrDefaultKMSProviderNotFound.Message()) return false;
    return Unexpected(p.error());
  }
  return p->Provider.ProviderMetadata.Vault.has_value();
}

// The limit is 32 on 8 processors (3 * 8 = 24 is below the floor) and 48 on 16.
// hardware_concurrency may return 0, which the floor covers too.
MetricsEndpoint::MetricsEndpoint(ScrapeSources sources)
    : sources_(std::move(sources)),
      scrapes_(std::make_shared<metrics::Family<metrics::Counter>>("promhttp_metric_handler_requests_total",
                                                                   "Total number of scrapes by HTTP status code.",
                                                                   std::vector<std::string>{"code"})),
      inFlight_(std::make_shared<metrics::Gauge>()),
      maxScrapesInFlight_(std::max(32, 3 * static_cast<int>(std::thread::hardware_concurrency()))) {
  auto& m = bridgeMetrics();
  registry_.Register(m.Registered());
  // This collector and the next capture this, so the endpoint must stay at its address while the
  // registry can call them; copying is deleted for that reason as well.
  registry_.Register(
      std::make_shared<metrics::FunctionCollector>([this](std::vector<FamilySnapshot>& out) { collect(out); }));
  // Runs during a gathering, before the scrape being served is counted, so the text shows the
  // totals of earlier scrapes only.
  registry_.Register(std::make_shared<metrics::FunctionCollector>([this](std::vector<FamilySnapshot>& out) {
    addGauge(out, "promhttp_metric_handler_requests_in_flight", "Current number of scrapes being served.",
             inFlight_->Value());
    scrapes_->Collect(out);
  }));
}

// Destroying a std::thread that is still joinable ends the process, so the sampler is joined
// first.
MetricsEndpoint::~MetricsEndpoint() { Stop(); }

std::vector<FamilySnapshot> MetricsEndpoint::gather() {
  // Before the kept families are gathered, or the first copy served of
  // provider_region_cache_status would still hold a region just dropped.
  updateCachedBackendMetric(Context::Background());
  std::vector<FamilySnapshot> all;
  collectProcess(all);
  for (auto& f : registry_.Gather()) all.push_back(std::move(f));
  return metrics::Merge(std::move(all));
}

// Whoever finds pending_ empty becomes the gatherer and publishes a future; later arrivals copy
// the pointer and wait on it.
std::string MetricsEndpoint::Scrape() {
  std::shared_ptr<PendingScrape> pending;
  std::promise<std::string> mine;
  bool gatherer = false;
  {
    std::lock_guard lock(scrapeMu_);
    if (pending_) {
      pending = pending_;
    } else {
      pending = pending_ = std::make_shared<PendingScrape>(PendingScrape{mine.get_future().share()});
      gatherer = true;
    }
  }
  if (gatherer) {
    // Gathers without holding scrapeMu_, so that other scrapes can find pending_ and join in.
    std::string text = metrics::TextFormat(gather());
    {
      std::lock_guard lock(scrapeMu_);
      // Cleared before the text is handed out, so a scrape arriving from here on starts a new
      // gathering and does not get an already finished text. Waiters hold their own pointer, which
      // keeps the future alive.
      pending_.reset();
    }
    mine.set_value(std::move(text));
  }
  return pending->text.get();
}

// The handler captures this, so the endpoint must outlive every copy of it.
http::Handler MetricsEndpoint::Handler() {
  return [this](http::ResponseWriter& w, http::Request&) {
    // fetch_add returns the count before this request: with a limit of 32, the 32nd sees 31 and is
    // admitted, the 33rd sees 32 and is refused. A refused request gives its increment back at
    // once, so the count can briefly exceed the limit.
    if (scrapesInFlight_.fetch_add(1) >= maxScrapesInFlight_) {
      scrapesInFlight_.fetch_sub(1);
      http::HeaderSet(w.Headers(), "Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(503);
      (void)w.Write(fmt::format("Limit of concurrent requests reached ({}), try again later.\n", maxScrapesInFlight_));
      scrapes_->With({"503"}).Inc();
      return;
    }
    // Raised before Scrape so that a gathering request sees itself in the gauge. Refused requests
    // are not part of this gauge.
    inFlight_->Add(1);
    std::string text = Scrape();
    http::HeaderSet(w.Headers(), "Content-Type", std::string(metrics::kTextContentType));
    w.WriteHeader(200);
    (void)w.Write(text);  // a client gone mid-reply is not ours to report
    // The slot is given back only after the write, so a client that reads slowly still counts
    // against the limit.
    inFlight_->Add(-1);
    scrapesInFlight_.fetch_sub(1);
    // Whatever could be gathered is served.
    scrapes_->With({"200"}).Inc();
  };
}

// Called by the registry within each gathering. The process and cache figures are added before the
// bridge is needed, so they are served even when the bridge is absent or its listing fails.
void MetricsEndpoint::collect(std::vector<FamilySnapshot>& out) {
  // Adds the server's prefix: "threads" becomes vorerero_bridge_threads.
  auto name = [](std::string_view n) { return metricName(n); };
  if (auto rss = sys::ProcessResidentBytes()) {
    addGauge(out, name("memory_usage_resident"), "The amount of resident memory used.", static_cast<double>(*rss));
  }
  if (auto vms = sys::ProcessVirtualBytes()) {
    addGauge(out, name("memory_usage_virtual"), "The amount of virtual memory used.", static_cast<double>(*vms));
  }
  if (auto pct = memoryPercent()) {
    addGauge(out, name("memory_usage_percent"), "The amount of memory consumed by process in percent.", *pct);
  }
  if (auto n = sys::ProcessThreads()) {
    addGauge(out, name("threads"), "The number of threads in use by the process.", static_cast<double>(*n));
  }
  if (auto start = sys::ProcessStartTime()) {
    addGauge(out, name("uptime"), "The amount of seconds since application start.",
             std::chrono::duration<double>(std::chrono::system_clock::now() - *start).count());
  }
  if (auto n = sys::ProcessConnections()) {
    addGauge(out, name("connections"), "The number of open network connections.", static_cast<double>(*n));
  }
  Context ctx = Context::Background();
  // An unset function and a null client both mean there is no cluster; the cache gauges are then
  // absent, not 0.
  if (auto cluster = sources_.cluster ? sources_.cluster() : nullptr) {
    if (auto info = getCacheNodeInfo(ctx, *cluster)) {
      addGauge(out, name("cache_storage_bytes"), "Total cache capacity.", static_cast<double>(info->SpaceTotal));
      addGauge(out, name("cache_storage_free_bytes"), "Total cache capacity available.",
               static_cast<double>(info->SpaceAvail));
    }
  }
  auto b = sources_.bridge ? sources_.bridge() : nullptr;
  if (!b) return;
  auto backends = b->GetBackends(ctx);
  if (!backends) {
    logger::LogIf(ctx, backends.error());
    return;
  }
  FamilySnapshot used{.name = name("storage_used_bytes"),
                      .help = "Total disk storage used by filesystem backend",
                      .type = Type::kGauge};
  for (const auto& backend : *backends) {
    if (!backend->Endpoint.starts_with("file://")) continue;
    // A backend whose client cannot be made loses only its own series; the others are still
    // reported.
    auto client = b->NewBackendClient(ctx, *backend, "");
    if (!client) continue;
    used.series.push_back(
        {.labels = {{"backend", backend->Name}}, .value = static_cast<double>((*client)->StorageInfo(ctx).Used)});
  }
  out.push_back(std::move(used));
  // The status is updated before it is collected, so this scrape already shows the current answer.
  if (auto vault = vorereroUsesVaultKMSForGSE(ctx, *b)) updateVaultStatus(*vault, "GSE");
  bridgeMetrics().VaultStatus()->Collect(out);
}

// Maps each upstream region's ID to its provider and name, then compares that map with the one
// from the last successful run to find the series to drop.
void MetricsEndpoint::updateCachedBackendMetric(const Context& ctx) {
  auto b = sources_.bridge ? sources_.bridge() : nullptr;
  if (!b) return;
  auto settings = b->GetReadCacheConfig(ctx);
  if (!settings) {
    logger::LogIf(ctx, settings.error());
    return;
  }
  // The new label map is made whole before the old one is touched: a
  // lookup that fails leaves every series as it was.
  std::map<std::string, std::pair<std::string, std::string>> fresh;
  for (const auto& id : settings->Regions) {
    auto region = b->GetVirtualRegionByID(ctx, id);
    if (!region) {
      logger::LogIf(ctx, region.error());
      return;
    }
    for (const auto& ur : region->UpstreamRegions) {
      if (!ur) continue;
      std::string endpoint = ur->Backend ? ur->Backend->Endpoint : "";
      // Keyed by ID, so an upstream region used by several virtual regions is held once.
      fresh[ur->ID.String()] = {conf::provider::FromEndpoint(endpoint), ur->Name};
    }
  }
  auto& status = bridgeMetrics().providerRegionCacheStatus;
  // Taken only after all lookups, so no bridge call runs under the lock.
  std::lock_guard lock(labelsMu_);
  // Removal precedes setting: if a dropped ID shares its provider and name with a kept one, the
  // loop below puts that series back.
  for (const auto& [id, labels] : cachedRegionLabels_) {
    if (!fresh.contains(id)) status.Remove({labels.first, labels.second});
  }
  for (const auto& [id, labels] : fresh) status.With({labels.first, labels.second}).Set(1);
  cachedRegionLabels_ = std::move(fresh);
}

// Runs only on the sampler thread, which is why the previous CPU reading needs no lock.
void MetricsEndpoint::sampleOnce() {
  auto now = std::chrono::steady_clock::now();
  if (auto cpu = sys::ProcessCPUTime()) {
    double percent = 0;
    if (sampled_) {
      double wall = std::chrono::duration<double>(now - lastSample_).count();
      // CPU time over wall time: 1.5 s of CPU in 3 s gives 50, and several busy threads can exceed
      // 100. The first sample has nothing to compare with and reports 0.
      if (wall > 0) percent = 100.0 * std::chrono::duration<double>(*cpu - lastCPU_).count() / wall;
    }
    bridgeMetrics().cpuUsagePercent.Set(percent);
    // CPU and time move together and only after a good reading, so the sample following a failed
    // one covers the whole gap.
    lastCPU_ = *cpu;
    lastSample_ = now;
    sampled_ = true;
  }
  auto& s = processSamples();
  // From here on, a failed reading leaves the previous sample in place.
  if (auto pct = memoryPercent()) s.memoryPercent.store(*pct);
  if (auto n = sys::ProcessThreads()) s.threads.store(*n);
  if (auto start = sys::ProcessStartTime()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - *start);
    // The wall clock can be set back, and a negative uptime would turn into a huge unsigned number
    // without the clamp.
    s.uptimeMillis.store(static_cast<uint64_t>(std::max<int64_t>(ms.count(), 0)));
  }
  if (auto n = sys::ProcessConnections()) s.connections.store(*n);
}

// Does nothing while a sampler exists, so the interval of a second call is ignored.
void MetricsEndpoint::StartSampler(std::chrono::milliseconds every) {
  if (sampler_.joinable()) return;
  sampler_ = std::thread([this, every] {
    std::unique_lock lock(stopMu_);
    do {
      // Sampling runs unlocked so that Stop can set its flag meanwhile. The wait then tests the
      // flag under the lock before sleeping, so a notification sent during a sample is not lost.
      lock.unlock();
      sampleOnce();
      lock.lock();
    } while (!stopCv_.wait_for(lock, every, [this] { return stopping_; }));
  });
}

// Can be called repeatedly or without a sampler: after the join the thread is no longer joinable.
// The destructor relies on this after an explicit Stop.
void MetricsEndpoint::Stop() {
  {
    std::lock_guard lock(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  if (sampler_.joinable()) sampler_.join();
}

}  // namespace vorerero::cmd
