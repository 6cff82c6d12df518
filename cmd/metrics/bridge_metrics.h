// The server's metrics: every family the metrics endpoint serves under the
// "vorerero_bridge_" prefix, made once at process start, and the updates
// the request path makes. Names, types, help texts, labels and buckets are
// what dashboards and alerts read: change none of them lightly.
//
// Thread safety: any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/metrics/registry.h"

namespace vorerero::cmd {

inline constexpr std::string_view kMetricsPrefix = "vorerero_bridge_";
inline constexpr std::string_view kFrontendEndpoint = "FRONTEND";
inline constexpr std::array<double, 6> kRequestDurationBounds{0.001, 0.003, 0.005, 0.1, 0.5, 1};

// Bytes read from and written to client connections since the process
// started: the HTTP server feeds them, the service information and the
// http_request_size_bytes / http_response_size_bytes series read them.
struct ConnStats {
  std::atomic<uint64_t> totalInputBytes{0};
  std::atomic<uint64_t> totalOutputBytes{0};
  void incInputBytes(uint64_t n) { totalInputBytes.fetch_add(n, std::memory_order_relaxed); }
  void incOutputBytes(uint64_t n) { totalOutputBytes.fetch_add(n, std::memory_order_relaxed); }
};
ConnStats& connStats();

// Request counts of the methods HEAD, GET, PUT, POST and DELETE; other
// methods are not counted here (the duration histogram has them all).
class HTTPStats {
 public:
  // Counts the request and records its duration under its method (one of
  // a fixed set, else "OTHER"): a few atomic operations, no lock.
  void updateStats(std::string_view method, double seconds);
  uint64_t totalRequestCount() const;
  uint64_t count(std::string_view method) const;

 private:
  std::array<std::atomic<uint64_t>, 5> counts_{};
};
HTTPStats& httpStats();

// The request_type label of a method: the method itself when it is one of
// GET, HEAD, PUT, POST, DELETE, OPTIONS, PATCH, CONNECT and TRACE, else
// "OTHER", so clients cannot make series at will.
std::string_view requestTypeLabel(std::string_view method);

// The families kept in the process (the collected gauges are made afresh
// at each scrape and are not here).
struct BridgeMetrics {
  metrics::Family<metrics::Histogram> httpRequestsDuration;
  metrics::Family<metrics::Gauge> backendBytesRead;
  metrics::Family<metrics::Gauge> backendBytesSent;
  metrics::Family<metrics::Gauge> backendAvailable;
  metrics::Counter backendBytesReadTotal;
  metrics::Counter backendBytesSentTotal;
  metrics::Family<metrics::Counter> providerRegionObjectBytesSent;
  metrics::Family<metrics::Counter> providerRegionObjectBytesReceived;
  metrics::Family<metrics::Counter> providerRegionObjectsSent;
  metrics::Family<metrics::Counter> providerRegionObjectsReceived;
  metrics::Family<metrics::Counter> providerRegionOutResponseTime;
  metrics::Family<metrics::Counter> providerRegionInResponseTime;
  metrics::Family<metrics::Counter> backendDownErrors;
  metrics::Family<metrics::Counter> backendHTTPServerErrors;
  metrics::Counter backendDownErrorsTotal;
  metrics::Counter backendServerErrorsTotal;
  metrics::Family<metrics::Summary> backendConnectSeconds;
  metrics::Family<metrics::Counter> backendOperations;
  metrics::Family<metrics::Gauge> providerRegionCacheStatus;
  metrics::Counter cacheHitsTotal;
  metrics::Counter cacheHitsObjectSizeTotal;
  metrics::Counter cacheMissesTotal;
  metrics::Counter cacheMissesObjectSizeTotal;
  metrics::Gauge cpuUsagePercent;
  metrics::Family<metrics::Gauge> vaultStatus;

  BridgeMetrics();
  // The kept families in their registration order, the front-end byte
  // counters included; vault_status is served by the collector.
  std::shared_ptr<const metrics::Collectable> Registered() const;
  // vault_status alone, for the collector to pass on.
  std::shared_ptr<const metrics::Collectable> VaultStatus() const;
};
BridgeMetrics& bridgeMetrics();

// "vorerero_bridge_" + name.
std::string metricName(std::string_view name);

// The read cache served an object of `bytes` (RecordCacheHit), or fetched
// it from upstream instead (RecordCacheMiss).
void RecordCacheHit(int64_t bytes);
void RecordCacheMiss(int64_t bytes);
// vault_status of the function ("secrets" or "GSE"): 1 when used, else 0.
void updateVaultStatus(bool used, std::string_view function);

}  // namespace vorerero::cmd
