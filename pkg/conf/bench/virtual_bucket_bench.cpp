// The look-up every S3 request makes: a virtual bucket with its region and
// upstream buckets. Reports reads per second and the statements each read
// sends. Needs the throwaway PostgreSQL of scripts/pg.sh (VORERERO_TEST_PG*):
//   source scripts/pg.sh && pg_start && build/pkg/conf/conf_bench
// The argument is the number of buckets placed in the bucket's region (the
// read loads the region's upstream buckets, those of every bucket in it).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "pkg/conf/postgres_storage.h"
#include "pkg/pdb/connect.h"
#include "pkg/pdb/testing/recording.h"

namespace vorerero::conf {
namespace {

struct Setup {
  pgtest::TestDatabase db{"conf_bench"};
  pdb::DB handle;
  std::unique_ptr<PostgresStorage> store;
  std::shared_ptr<pdb::testing::RecordingHook> hook = std::make_shared<pdb::testing::RecordingHook>();
  std::string error;

  Setup() {
    if (!db.Ok()) {
      error = db.Error();
      return;
    }
    auto connected = pdb::Connect(Context::Background(), db.URL(), nullptr, false);
    if (!connected) {
      error = connected.error().Message();
      return;
    }
    handle = *connected;
    handle.Main().AddQueryHook(hook);
    store = std::make_unique<PostgresStorage>(handle, handle.XPG());
    Backend b = NewBackend("bench", "http://127.0.0.1:9000", "awsV4", {{"a", "A"}});
    Context ctx = Context::Background();
    if (Error err = store->AddBackend(ctx, b); err) error = err.Message();
    if (Error err = store->ActivateBackend(ctx, "bench"); err) error = err.Message();
  }
  // Buckets "b0".."b<n-1>" in region A, active.
  void EnsureBuckets(int n) {
    Context ctx = Context::Background();
    for (int i = static_cast<int>(store->VirtualBucketCount(ctx, {"*"}).value_or(0)); i < n; ++i) {
      std::string name = "b" + std::to_string(i);
      if (!store->AddVirtualBucket(ctx, name, "A") || store->ActivateVirtualBucket(ctx, name)) {
        error = "cannot add bucket " + name;
        return;
      }
    }
  }
};

Setup& setup() {
  static Setup* s = new Setup();
  return *s;
}

void BM_VirtualBucketRead(benchmark::State& state) {
  Setup& s = setup();
  if (s.error.empty()) s.EnsureBuckets(static_cast<int>(state.range(0)));
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  Context ctx = Context::Background();
  size_t before = s.hook->Queries().size();
  for (auto _ : state) {
    auto vb = s.store->VirtualBucket(ctx, "b0", {"active"});
    if (!vb) {
      state.SkipWithError(vb.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(vb->UpstreamBuckets.size());
  }
  state.SetItemsProcessed(state.iterations());
  // BEGIN and COMMIT included: the lookups run in a transaction.
  state.counters["statements_per_read"] =
      static_cast<double>(s.hook->Queries().size() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_VirtualBucketRead)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace vorerero::conf
