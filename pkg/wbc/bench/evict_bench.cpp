// Cache eviction's cost beside its anchor, in one run: 10,000 expired
// read-cache copies (1 KiB objects on 2+1 local cache nodes, their records
// in a migrated database) purged by one evictor run, against bare client
// removals of as many objects of the same size. Prints both rates, their
// ratio, the run's time against the runner's 60 s deadline, and the
// machine's load. Needs the tests' PostgreSQL (VORERERO_TEST_PG).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/objectregistry/records.h"
#include "pkg/pdb/testing/scoped_database.h"
#include "pkg/wbc/evict.h"
#include "tarnel/pkg/cache/testing/cluster.h"

using namespace vorerero;
using namespace std::chrono_literals;

namespace {

// The evictor is given this region, so it purges just the instances inserted under it; those under
// kWBCRegion stay.
const UUID kRCRegion = *UUID::Parse("86b72aeb-1c78-4b62-8b13-262f56752ba5");
const UUID kWBCRegion = *UUID::Parse("000e8450-3b81-4541-86f0-b1c5a5923912");
const UUID kWBCUpstream = *UUID::Parse("000dedfc-15fe-4d43-a799-5fd45ab08bb8");
// Size of each set: this many go through the evictor and as many through bare removals.
constexpr int kEntries = 10'000;

// The 1, 5 and 15 minute load averages; if the file cannot be read, the strings stay empty and two
// spaces come back.
std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Drops the evictor's per-batch Info lines and prints its errors. The last field must hold a
// string, as the evictor's "error" field does, since std::get throws on another type.
class silent final : public Logger {
 public:
  void Debug(std::string_view, const std::vector<LogField>&) override {}
  void Info(std::string_view, const std::vector<LogField>&) override {}
  void Error(std::string_view m, const std::vector<LogField>& f) override {
    std::fprintf(stderr, "%.*s %s\n", static_cast<int>(m.size()), m.data(),
                 f.empty() ? "" : std::get<std::string>(f.back().Val).c_str());
  }
};

void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

}  // namespace

// The cluster helper asserts through gtest; outside a test its failures
// print and the run goes on, so the keys are checked here.
int main() {
  if (!std::getenv("VORERERO_TEST_PG")) fail("VORERERO_TEST_PG is not set (source scripts/pg.sh; pg_start)");
  pdb::testing::ScopedDatabase sdb("b_evict_");
  if (!sdb.Ok()) fail(sdb.Error());
  pdb::DB db(sdb.NewPool(8), pdb::Flavor::kPostgres, pdb::Pool());
  const Context ctx = Context::Background();
  tarnel::cache::testing::Cluster cluster = tarnel::cache::testing::StartCluster(2, 1);
  if (!cluster.client) fail("no cache cluster");

  // The size is repeated as the literal 1024 in the segment and shard inserts below; change them
  // together.
  const std::string data(1024, 'e');
  // Keys come back in write order, so key i can be paired with row i + 1.
  auto write = [&](int n) {
    std::vector<std::string> keys;
    for (int i = 0; i < n; ++i) {
      auto w = cluster.client->Write(ctx, tarnel::cache::testing::Source(data), static_cast<int64_t>(data.size()));
      if (w.Err) fail("write: " + w.Err.Message());
      keys.push_back(w.Key.String());
    }
    return keys;
  };
  // Both sets are written before either is timed, so no writes fall inside a measurement.
  const std::vector<std::string> evicted = write(kEntries), bare = write(kEntries);

  const UUID bucket = UUID::NewRandom();
  // Row ids are md5 of this tag, a letter for the kind and the row number, so later inserts
  // recompute them without reading back: shard 7 finds its instance as md5(tag r7).
  const std::string tag = UUID::NewRandom().String();
  // With an expiry of 7 days, 30 days old is 23 days past the cutoff. Floored because PostgreSQL
  // timestamps hold microseconds.
  const auto old = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now() - 30 * 24h);
  auto check = [](const Result<int64_t>& r) {
    if (!r) fail(r.error().Message());
  };
  const std::string config = objectregistry::SegmentConfigJSON(objectregistry::SegmentConfig{});
  check(db.Exec(ctx,
                "INSERT INTO virtual_buckets (id, name, state, virtual_region_id, versioning, caching, "
                "encryption_enabled) VALUES ($1, 'bench', 'active', $2, 'Disabled', true, false)",
                bucket, kWBCRegion));
  check(db.Exec(ctx,
                "INSERT INTO segments (id, virtual_bucket_id, size, tombstone) "
                "SELECT md5($1 || g)::uuid, $2, 1024, false FROM generate_series(1, $3) g",
                tag, bucket, int64_t{kEntries}));
  // A second live copy of each segment in the other region: the evictor cannot delete a segment's
  // only live copy.
  check(db.Exec(ctx,
                "INSERT INTO segment_instances (id, segment_id, virtual_region_id, config, tombstone, created_at) "
                "SELECT md5($1 || 'w' || g)::uuid, md5($1 || g)::uuid, $2, $3::jsonb, false, now() "
                "FROM generate_series(1, $4) g",
                tag, kWBCRegion, config, int64_t{kEntries}));
  // Creation times 1 ms apart, from old + 1 ms to old + 10 s, give the evictor's cursor distinct
  // positions.
  check(db.Exec(ctx,
                "INSERT INTO segment_instances (id, segment_id, virtual_region_id, config, tombstone, created_at) "
                "SELECT md5($1 || 'r' || g)::uuid, md5($1 || g)::uuid, $2, $3::jsonb, false, "
                "$4::timestamp + g * interval '1 millisecond' FROM generate_series(1, $5) g",
                tag, kRCRegion, config, old, int64_t{kEntries}));
  // PostgreSQL arrays start at 1, so g = 1 takes evicted[0]. The evictor parses backend_key as the
  // UUID to remove.
  check(db.Exec(ctx,
                "INSERT INTO segment_shards (id, segment_instance_id, upstream_region_id, shard_idx, size, "
                "backend_bucket, backend_key) SELECT md5($1 || 's' || g)::uuid, md5($1 || 'r' || g)::uuid, $2, 0, "
                "1024, 'rc', ($3::text[])[g] FROM generate_series(1, $4) g",
                tag, kWBCUpstream, evicted, int64_t{kEntries}));

  const std::string before = load();
  objectregistry::PgRegistry reg(db, nullptr);
  // MaxUse stays 0, so Run ends after the age purge and never asks the nodes for their disk use.
  wbc::CacheEvictor evictor(
      reg, wbc::EvictionClientOf(cluster.client), kRCRegion,
      [](const Context&) -> Result<wbc::EvictionSettings> { return wbc::EvictionSettings{.Expiry = 7}; },
      std::make_shared<silent>(), [] { return std::chrono::system_clock::now(); });
  // The runner's deadline bounds the run.
  auto [runCtx, cancel] = Context::WithTimeout(ctx, 60s);
  const auto t0 = std::chrono::steady_clock::now();
  // Ten full batches of 1000, then an empty one that ends the loop.
  Error err = evictor.Run(runCtx, 1000);
  const double evictSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  cancel();
  if (err) fail("evictor: " + err.Message() + " after " + std::to_string(evictor.Total().deleted) + " entries");
  // Run logs a failed deletion and goes on without returning it, so only the count shows that all
  // entries went.
  if (evictor.Total().deleted != kEntries) fail("evicted " + std::to_string(evictor.Total().deleted));

  const auto t1 = std::chrono::steady_clock::now();
  // One removal at a time, while the evictor keeps up to four deletions in flight: the ratio
  // compares throughput, not cost per call.
  for (const std::string& k : bare) {
    if (Error e = cluster.client->Remove(ctx, *UUID::Parse(k))) fail("remove: " + e.Message());
  }
  const double bareSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();

  // For example, 20 s for the evictor and 10 s bare give 500/s and 1000/s, a ratio of 0.50.
  const double evictRate = kEntries / evictSeconds, bareRate = kEntries / bareSeconds;
  std::printf("load before: %s\n", before.c_str());
  std::printf("%-44s %10s %10s %8s\n", "", "evictor", "bare", "ratio");
  std::printf("%-44s %10.0f %10.0f %8.2f\n", "1 KiB entries removed/s (2+1 nodes)", evictRate, bareRate,
              evictRate / bareRate);
  std::printf("%-44s %10.1f %10s\n", "10,000 expired entries: run seconds (< 60)", evictSeconds, "");
  std::printf("load after: %s\n", load().c_str());
  return 0;
}
