/*
 * Checks the request labels, the split between counted and timed methods, the cache and byte
 * counters, and when vault_status appears. Most checks go through gather, which collects the same
 * families a scrape would read. The metrics are shared by the whole process, so tests compare
 * against values taken beforehand where other tests may have added to them.
 */
#include "cmd/metrics/bridge_metrics.h"

#include <gtest/gtest.h>

namespace vorerero::cmd {
namespace {

// The result points into fams, so the vector must stay alive and unchanged while it is used.
const metrics::FamilySnapshot* find(const std::vector<metrics::FamilySnapshot>& fams, std::string_view name) {
  for (const auto& f : fams) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The registry is new at each call, so the families are registered in it just once, while the
// values still come from the shared metrics and carry over between calls.
std::vector<metrics::FamilySnapshot> gather() {
  metrics::Registry r;
  r.Register(bridgeMetrics().Registered());
  return r.Gather();
}

TEST(BridgeMetricsTest, RequestTypesAreAFixedSet) {
  struct Case {
    std::string_view method, label;
  } cases[] = {{"GET", "GET"},       {"HEAD", "HEAD"},       {"PUT", "PUT"},     {"POST", "POST"},
               {"DELETE", "DELETE"}, {"OPTIONS", "OPTIONS"}, {"PATCH", "PATCH"}, {"CONNECT", "CONNECT"},
               {"TRACE", "TRACE"},   {"get", "OTHER"},       {"BREW", "OTHER"},  {"", "OTHER"}};
  for (const auto& c : cases) EXPECT_EQ(requestTypeLabel(c.method), c.label) << c.method;
}

TEST(BridgeMetricsTest, OnlyFiveMethodsAreCountedButAllAreTimed) {
  HTTPStats stats;
  uint64_t before = stats.totalRequestCount();
  stats.updateStats("GET", 0.002);
  stats.updateStats("OPTIONS", 0.02);
  // Buckets are cumulative and the last bound is 1 s, so this request raises the series' count but
  // no bucket. That is the difference of one checked below, and it holds while no other test times
  // an unknown method above 1 s.
  stats.updateStats("BREWCOFFEE", 2);
  EXPECT_EQ(stats.totalRequestCount(), before + 1);
  EXPECT_EQ(stats.count("OPTIONS"), 0u);
  auto fams = gather();
  const auto* d = find(fams, "vorerero_bridge_http_requests_duration_seconds");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->type, metrics::Type::kHistogram);
  EXPECT_EQ(d->help, "Time taken by requests served by current Vorerero instance");
  std::map<std::string, metrics::Series> byType;
  // The family has a single label, request_type, so its value alone identifies a series.
  for (const auto& s : d->series) byType[s.labels.at(0).value] = s;
  ASSERT_TRUE(byType.contains("OPTIONS"));
  ASSERT_TRUE(byType.contains("OTHER"));
  EXPECT_FALSE(byType.contains("BREWCOFFEE"));
  // 2 s lies above every bound.
  EXPECT_EQ(byType["OTHER"].buckets.back().second + 1, byType["OTHER"].count);
  std::vector<double> bounds;
  for (const auto& [b, n] : byType["GET"].buckets) bounds.push_back(b);
  EXPECT_EQ(bounds, (std::vector<double>{0.001, 0.003, 0.005, 0.1, 0.5, 1}));
}

TEST(BridgeMetricsTest, CacheHitsAndFrontEndBytes) {
  auto value = [](std::string_view name) {
    // The snapshot ends with the lambda, so the number is copied out. A family that is absent or
    // has no series gives -1, a value no counter reaches.
    auto fams = gather();
    const auto* f = find(fams, name);
    return f == nullptr || f->series.empty() ? -1.0 : f->series[0].value;
  };
  double hits = value("vorerero_bridge_cache_hits_total");
  double size = value("vorerero_bridge_cache_hits_object_size_total");
  RecordCacheHit(1024);
  EXPECT_EQ(value("vorerero_bridge_cache_hits_total"), hits + 1);
  EXPECT_EQ(value("vorerero_bridge_cache_hits_object_size_total"), size + 1024);
  double in = value("vorerero_bridge_http_request_size_bytes");
  connStats().incInputBytes(10);
  EXPECT_EQ(value("vorerero_bridge_http_request_size_bytes"), in + 10);
  auto fams = gather();
  const auto* f = find(fams, "vorerero_bridge_http_request_size_bytes");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->series[0].labels.at(0).name, "endpoint");
  EXPECT_EQ(f->series[0].labels.at(0).value, "FRONTEND");
}

TEST(BridgeMetricsTest, VaultStatusOnlyForFunctionsSet) {
  std::vector<metrics::FamilySnapshot> out;
  bridgeMetrics().VaultStatus()->Collect(out);
  ASSERT_EQ(out.size(), 1u);
  // Holds only if nothing in this process has called updateVaultStatus before.
  EXPECT_TRUE(out[0].series.empty());
  updateVaultStatus(true, "GSE");
  out.clear();
  bridgeMetrics().VaultStatus()->Collect(out);
  ASSERT_EQ(out[0].series.size(), 1u);
  EXPECT_EQ(out[0].series[0].labels[0].value, "GSE");
  EXPECT_EQ(out[0].series[0].value, 1);
  // vault_status is the collector's to serve, not the registered list's.
  auto all = gather();
  EXPECT_EQ(find(all, "vorerero_bridge_vault_status"), nullptr);
}

}  // namespace
}  // namespace vorerero::cmd
