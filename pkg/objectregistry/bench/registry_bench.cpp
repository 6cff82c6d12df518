// Registrations per second of small objects, each under a new key and all
// under one hot key, from one and from eight threads, and the statements
// each registration sends (counted by a query hook, BEGIN and COMMIT
// included). Needs the throwaway PostgreSQL of scripts/pg.sh:
//   source scripts/pg.sh && pg_start && build/pkg/objectregistry/objectregistry_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "pkg/objectregistry/register_object.h"
#include "pkg/objectregistry/registry.h"
#include "pkg/objectregistry/tasks.h"
#include "pkg/pdb/testing/migrated_template.h"
#include "pkg/task/postgres_runner.h"

namespace vorerero::objectregistry {
namespace {

// Stands in for the real background tasks, so that the benchmark does none of their work.
struct Noop final : task::Task {
  task::RunResult Run(const Context&, task::Runner&) override { return {}; }
};
// nlohmann::json finds this pair by argument type; a Noop has no fields, so it is written as an
// empty object and nothing is read back.
void to_json(nlohmann::json& j, const Noop&) { j = nlohmann::json::object(); }
void from_json(const nlohmann::json&, Noop&) {}

const UUID kNoopType = *UUID::Parse("5b0f6a52-1d1e-4a43-9f1c-7e3c2b9a0101");
const UUID kWBCRegion = *UUID::Parse("000e8450-3b81-4541-86f0-b1c5a5923912");
const UUID kWBCUpstream = *UUID::Parse("000dedfc-15fe-4d43-a799-5fd45ab08bb8");

// Statements sent by the current thread.
thread_local int64_t statements = 0;
// Counts before the query runs, so a failing statement counts too. The counter is thread-local, so
// threads neither share it nor need a lock.
class countingHook final : public pdb::QueryHook {
 public:
  void BeforeQuery(const pdb::QueryEvent&) override { ++statements; }
  void AfterQuery(const pdb::QueryEvent&) override {}
};

struct Setup {
  // Empty once the constructor has run to its end. Otherwise reg may still be null, so run checks
  // this first.
  std::string error;
  pdb::DB db;
  std::shared_ptr<task::Runner> runner;
  std::shared_ptr<PgRegistry> reg;
  conf::VirtualBucket bucket{.ID = UUID::NewRandom(), .Name = "bench", .Versioning = "Disabled"};

  Setup() {
    const auto& tmpl = pdb::testing::MigratedTemplate::Get();
    error = tmpl.db().Ok() ? tmpl.error() : tmpl.db().Error();
    if (!error.empty()) return;
    // A pool of 16 connections, twice the eight threads of the largest run.
    db = pdb::DB(pdb::testing::PoolForURL(tmpl.db().URL(), 16), pdb::Flavor::kPostgres, pdb::Pool());
    db.Main().AddQueryHook(std::make_shared<countingHook>());
    const Context ctx = Context::Background();
    // The row takes bucket.ID, so the bucket passed with each registration matches one in the
    // database.
    if (auto r = db.Exec(ctx,
                         "INSERT INTO virtual_buckets (id, name, state, virtual_region_id, versioning, caching, "
                         "encryption_enabled, created_at) VALUES ($1, 'bench', 'active', $2, 'Disabled', false, false, "
                         "NOW())",
                         bucket.ID, kWBCRegion);
        !r) {
      error = r.error().Message();
      return;
    }
    auto types = task::NewTypeRegistry();
    (void)types->RegisterType("Noop", kNoopType, std::make_shared<Noop>());
    auto made = task::NewPostgresRunner(ctx, types, db, "bench", [] { return std::shared_ptr<Logger>(); });
    if (!made) {
      error = made.error().Message();
      return;
    }
    runner = made->Runner;
    reg = std::make_shared<PgRegistry>(db, runner);
    RegisterDeleteSegmentTaskProvider([](const std::string&) { return std::make_shared<Noop>(); });
    RegisterObjectUploadProcessingTaskProvider([](const std::string&, const UUID&, const std::string&,
                                                  const std::string&, bool) { return std::make_shared<Noop>(); });
  }
};

// The first thread to arrive builds the setup while the others wait, as C++ guarantees for a local
// static. It is never deleted, so no destructor runs at exit.
Setup& setup() {
  static Setup* s = new Setup();
  return *s;
}

// One whole registration: open the transaction, describe a 1024-byte object held in a single
// shard, commit. The segment and shard ids are new each time, even under the hot key, where only
// the name repeats.
Error registerOne(const Setup& s, const std::string& key) {
  const Context ctx = Context::Background();
  VORERERO_TRY(auto tx, s.reg->RegisterVirtualObject(ctx, ObjectArgs{.Name = key, .Bucket = s.bucket}));
  SegmentInstance i{.ID = UUID::NewRandom().String(), .VirtualRegionID = kWBCRegion};
  i.Shards.push_back({.ID = UUID::NewRandom().String(),
                      .UpstreamRegionID = kWBCUpstream,
                      .Size = 1024,
                      .BackendBucket = "wbc",
                      .BackendKey = i.ID});
  tx.SetSize(1024);
  tx.SetETag("0123456789abcdef0123456789abcdef");
  tx.SetNewSegmentInstance(i);
  return tx.Commit();
}

void run(benchmark::State& state, bool hot) {
  Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  // Read after setup(), so the statements that built the setup are left out of the count.
  const int64_t before = statements;
  for (auto _ : state) {
    const std::string key = hot ? "hot" : UUID::NewRandom().String();
    if (Error err = registerOne(s, key)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // The library sums the threads' counts and divides by all iterations: two threads with 600
  // statements over 100 iterations each would give 1200 / 200 = 6.
  state.counters["statements"] =
      benchmark::Counter(static_cast<double>(statements - before), benchmark::Counter::kAvgIterations);
}

void BM_RegisterNewKey(benchmark::State& state) { run(state, false); }
void BM_RegisterHotKey(benchmark::State& state) { run(state, true); }

// Wall-clock time is used because a registration mostly waits for the database, which the CPU time
// of this process would not show.
BENCHMARK(BM_RegisterNewKey)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3);
BENCHMARK(BM_RegisterHotKey)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace vorerero::objectregistry
