/*
 * Keeps the process-wide request, byte, cache and backend metrics and turns them into family
 * snapshots when they are gathered. The request path updates atomics or family series directly,
 * while Registered and VaultStatus return collectors whose callbacks read the current values at
 * each collection. The state sits in function-local statics made at first use, plus a table of
 * histogram pointers that spares each request a label lookup. Names pass through metricName, so
 * code here gives them without the prefix.
 */
#include "cmd/metrics/bridge_metrics.h"

#include <algorithm>
#include <vector>

namespace vorerero::cmd {

namespace {

using metrics::Counter;
using metrics::FamilySnapshot;
using metrics::Gauge;
using metrics::Histogram;

// The order carries meaning: a method's position indexes both counts_, which has five slots, and
// durationSeries. A new method belongs after DELETE; putting one earlier would push a counted
// method out of counts_.
constexpr std::array<std::string_view, 9> kRequestTypes{"GET",     "HEAD",    "PUT",   "POST", "DELETE",
                                                        "OPTIONS", "CONNECT", "PATCH", "TRACE"};
// One past the last method, 9 at present; durationSeries has an extra slot for it.
constexpr size_t kOtherRequestType = kRequestTypes.size();

// The index of a method in kRequestTypes, or kOtherRequestType.
size_t requestTypeIndex(std::string_view method) {
  // The comparison is exact, so "GET" gives 0 while "get" and an empty method give 9.
  for (size_t i = 0; i < kRequestTypes.size(); ++i) {
    if (kRequestTypes[i] == method) return i;
  }
  return kOtherRequestType;
}

std::string name(std::string_view n) { return metricName(n); }

template <class M>
using F = metrics::Family<M>;

// The factory gives each new series the same kRequestDurationBounds, which keeps the buckets of
// different request types comparable.
F<Histogram> durationFamily() {
  return F<Histogram>(name("http_requests_duration_seconds"),
                      "Time taken by requests served by current Vorerero instance", {"request_type"},
                      [] { return std::make_unique<Histogram>(kRequestDurationBounds); });
}

// Appends a family with exactly one series, for values that are kept as plain numbers and have no
// Family object. The prefix is added here, so n must come without it; leaving out labels gives an
// unlabelled series.
void addScalar(std::vector<FamilySnapshot>& out, std::string_view n, std::string_view help, metrics::Type type,
               double value, std::vector<metrics::LabelPair> labels = {}) {
  FamilySnapshot fam{.name = name(n), .help = std::string(help), .type = type};
  fam.series.push_back({.labels = std::move(labels), .value = value});
  out.push_back(std::move(fam));
}

// The histogram series of each request type, made at its first request,
// so a request finds its series with one atomic load.
std::array<std::atomic<Histogram*>, kRequestTypes.size() + 1> durationSeries{};

Histogram& durationOf(size_t i) {
  // The acquire load pairs with the release store below, so a thread that sees the pointer also
  // sees the histogram built behind it. At first use several threads may find null and each ask
  // With; the slot keeps the last pointer stored. Slots are never cleared, so a series must keep
  // its address for as long as requests are recorded.
  Histogram* h = durationSeries[i].load(std::memory_order_acquire);
  if (h == nullptr) {
    h = &bridgeMetrics().httpRequestsDuration.With({i == kOtherRequestType ? "OTHER" : kRequestTypes[i]});
    durationSeries[i].store(h, std::memory_order_release);
  }
  return *h;
}

}  // namespace

std::string metricName(std::string_view n) { return std::string(kMetricsPrefix) + std::string(n); }

ConnStats& connStats() {
  // The language makes the initialization of a local static thread-safe, so the first calls may
  // come from several threads at once.
  static ConnStats stats;
  return stats;
}

HTTPStats& httpStats() {
  static HTTPStats stats;
  return stats;
}

// The returned view points at a string literal, not at the method passed in, so it stays valid
// after the caller's string is gone.
std::string_view requestTypeLabel(std::string_view method) {
  size_t i = requestTypeIndex(method);
  return i == kOtherRequestType ? std::string_view("OTHER") : kRequestTypes[i];
}

// One index serves both records. "GET" is 0 and raises counts_[0] and histogram slot 0; "OPTIONS"
// is 5, past the five counters, so it is only timed; "BREW" is 9 and is timed as "OTHER". The
// counters belong to this object, but the histograms are shared by the process, so even a separate
// HTTPStats adds to them.
void HTTPStats::updateStats(std::string_view method, double seconds) {
  size_t i = requestTypeIndex(method);
  // The first five request types are the counted methods.
  if (i < counts_.size()) counts_[i].fetch_add(1, std::memory_order_relaxed);
  durationOf(i).Observe(seconds);
}

// Returns 0 for a method that is not counted, which looks the same as a counted method with no
// requests yet.
uint64_t HTTPStats::count(std::string_view method) const {
  size_t i = requestTypeIndex(method);
  return i < counts_.size() ? counts_[i].load(std::memory_order_relaxed) : 0;
}

// The counters are read one after another, so requests recorded meanwhile may be in the sum or
// not; it is no snapshot of a single instant.
uint64_t HTTPStats::totalRequestCount() const {
  uint64_t n = 0;
  for (const auto& c : counts_) n += c.load(std::memory_order_relaxed);
  return n;
}

// The label names set the order in which With takes its values: backendOperations expects
// provider, region, method, as in {"amazon", name, "GET"}. The initializers run in the order the
// members are declared. Plain counters and the CPU gauge are absent here because they get their
// names in Registered.
BridgeMetrics::BridgeMetrics()
    : httpRequestsDuration(durationFamily()),
      backendBytesRead(name("backend_bytes_read"), "The number of bytes received from backends.", {"backend"}),
      backendBytesSent(name("backend_bytes_sent"), "The number of bytes sent to backends.", {"backend"}),
      backendAvailable(name("backend_available"), "Flag indicating backend availability.", {"backend"}),
      providerRegionObjectBytesSent(name("provider_region_object_bytes_sent"),
                                    "The size of all the objects sent to a provider region",
                                    {"provider", "region", "dispersal"}),
      providerRegionObjectBytesReceived(name("provider_region_object_bytes_received"),
                                        "The size of all the objects read from provider region",
                                        {"provider", "region", "dispersal"}),
      providerRegionObjectsSent(name("provider_region_number_of_objects_sent"),
                                "The number of objects sent to a provider region", {"provider", "region", "dispersal"}),
      providerRegionObjectsReceived(name("provider_region_number_of_objects_received"),
                                    "The number of objects read from provider region",
                                    {"provider", "region", "dispersal"}),
      providerRegionOutResponseTime(
          name("provider_region_out_response_time"),
          "The number of seconds it takes to get a response on outgoing requests from the provider",
          {"provider", "region", "dispersal"}),
      providerRegionInResponseTime(
          name("provider_region_in_response_time"),
          "The number of seconds it takes to get a response on incoming requests from the provider",
          {"provider", "region", "dispersal"}),
      backendDownErrors(name("backend_down_errors"), "The number of backend down errors related to a specific backend.",
                        {"backend"}),
      backendHTTPServerErrors(name("backend_http_server_errors"),
                              "The number of server errors related to a specific backend.", {"backend"}),
      backendConnectSeconds(name("backend_connect_seconds"), "Time taken to connect to a backend",
                            {"provider", "region"}),
      backendOperations(name("backend_operations"), "The number of HTTP requests sent to a backend",
                        {"provider", "region", "method"}),
      providerRegionCacheStatus(name("provider_region_cache_status"), "The provider region cache status",
                                {"provider", "region"}),
      vaultStatus(name("vault_status"), "Indicates if vorerero is set up to use vault for GSE and Secrets",
                  {"function"}) {}

BridgeMetrics& bridgeMetrics() {
  static BridgeMetrics m;
  return m;
}

// Nothing is read when the collector is made; the lambda reads every value anew at each
// collection. It captures this, so the object must outlive the collector, as the static in
// bridgeMetrics does until process exit. The order of the calls below is the order of the families
// in out, and a member added to the struct is not served until it is added here too.
std::shared_ptr<const metrics::Collectable> BridgeMetrics::Registered() const {
  return std::make_shared<metrics::FunctionCollector>([this](std::vector<FamilySnapshot>& out) {
    using metrics::Type;
    const ConnStats& conn = connStats();
    // The byte counts live in ConnStats as 64-bit integers and become doubles here, which are
    // exact only up to 2^53.
    addScalar(out, "http_request_size_bytes", "The size of http requests.", Type::kCounter,
              static_cast<double>(conn.totalInputBytes.load(std::memory_order_relaxed)),
              {{"endpoint", std::string(kFrontendEndpoint)}});
    addScalar(out, "http_response_size_bytes", "The size of http responses.", Type::kCounter,
              static_cast<double>(conn.totalOutputBytes.load(std::memory_order_relaxed)),
              {{"endpoint", std::string(kFrontendEndpoint)}});
    httpRequestsDuration.Collect(out);
    backendBytesRead.Collect(out);
    backendBytesSent.Collect(out);
    backendAvailable.Collect(out);
    // The total is a counter of its own, not a sum over the backend series, so code that feeds
    // backendBytesRead has to raise the total as well.
    addScalar(out, "backend_bytes_read_total", "The total number of bytes received from backends", Type::kCounter,
              backendBytesReadTotal.Value());
    addScalar(out, "backend_bytes_sent_total", "The total number of bytes sent to backends", Type::kCounter,
              backendBytesSentTotal.Value());
    providerRegionObjectBytesSent.Collect(out);
    providerRegionObjectBytesReceived.Collect(out);
    providerRegionObjectsSent.Collect(out);
    providerRegionObjectsReceived.Collect(out);
    providerRegionOutResponseTime.Collect(out);
    providerRegionInResponseTime.Collect(out);
    backendDownErrors.Collect(out);
    backendHTTPServerErrors.Collect(out);
    addScalar(out, "backend_down_errors_total", "The total number of backend down errors from backends", Type::kCounter,
              backendDownErrorsTotal.Value());
    addScalar(out, "backend_server_errors_total", "The total number of server errors from backends", Type::kCounter,
              backendServerErrorsTotal.Value());
    backendConnectSeconds.Collect(out);
    backendOperations.Collect(out);
    providerRegionCacheStatus.Collect(out);
    addScalar(out, "cache_hits_total", "The total number of objects served from the cache", Type::kCounter,
              cacheHitsTotal.Value());
    addScalar(out, "cache_hits_object_size_total", "The total size of all objects served from the cache",
              Type::kCounter, cacheHitsObjectSizeTotal.Value());
    addScalar(out, "cache_misses_total", "The total number of objects fetched from upstream rather than the cache",
              Type::kCounter, cacheMissesTotal.Value());
    addScalar(out, "cache_misses_object_size_total",
              "The total size of objects all fetched from upstream rather than the cache", Type::kCounter,
              cacheMissesObjectSizeTotal.Value());
    addScalar(out, "cpu_usage_percent", "The amount of cpu consumed by process in percent.", Type::kGauge,
              cpuUsagePercent.Value());
  });
}

// Kept apart from Registered so that vault_status does not appear twice when both collectors are
// gathered.
std::shared_ptr<const metrics::Collectable> BridgeMetrics::VaultStatus() const {
  return std::make_shared<metrics::FunctionCollector>(
      [this](std::vector<FamilySnapshot>& out) { vaultStatus.Collect(out); });
}

void RecordCacheHit(int64_t bytes) {
  auto& m = bridgeMetrics();
  m.cacheHitsTotal.Inc();
  // A negative size is raised to 0 so it cannot lower the total: a hit of -1 bytes still counts as
  // one hit and adds no bytes.
  m.cacheHitsObjectSizeTotal.Inc(static_cast<double>(std::max<int64_t>(bytes, 0)));
}

void RecordCacheMiss(int64_t bytes) {
  auto& m = bridgeMetrics();
  m.cacheMissesTotal.Inc();
  // Negative sizes are clamped as for hits, so the miss is counted even when it adds no bytes.
  m.cacheMissesObjectSizeTotal.Inc(static_cast<double>(std::max<int64_t>(bytes, 0)));
}

void updateVaultStatus(bool used, std::string_view function) {
  // With brings the function's series into being, so a function is absent until its first update;
  // a later false sets it to 0 and does not remove it.
  bridgeMetrics().vaultStatus.With({function}).Set(used ? 1 : 0);
}

}  // namespace vorerero::cmd
