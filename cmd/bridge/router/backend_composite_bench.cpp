// PUT and GET through composite regions (1+2 replication, 2+1 and 4+2
// erasure) over filesystem stores, beside the anchors of one run: a simple
// region (one store, the whole object) and K + M parallel plain PUTs of the
// coder's shard sizes, one per store. Read the composite figures as ratios
// to those anchors.
//   ninja -C build vorerero_bridge_router_composite_bench &&
//   build/cmd/bridge/router/vorerero_bridge_router_composite_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "cmd/bridge/router/backend_composite.h"
#include "cmd/fs/fs_objects.h"
#include "cmd/get_object_reader.h"
#include "pkg/hash/reader.h"
#include "tarnel/pkg/plugins/kolvi_plugin.h"

namespace vorerero::bridge::router {
namespace {

// The process id keeps runs started side by side apart; within a process, equal indexes give equal
// paths. The destructor relies on that to find the directories again, and two stores objects alive
// at once would share them.
std::filesystem::path benchRoot(size_t i) {
  return std::filesystem::temp_directory_path() /
         ("vorerero_composite_bench_" + std::to_string(::getpid()) + "_" + std::to_string(i));
}

// n filesystem stores, each with the bucket "bench", and a composite
// router of k data shards over them.
struct stores {
  // n counts all shards, so n - k is the parity: 4 and 6 give 4+2. One pass of the loop makes a
  // store, its upstream region, the simple region around it and the bucket record that links them
  // by ID.
  stores(int64_t k, int64_t n) {
    region.ID = UUID::NewRandom();
    region.Name = "bench";
    region.DataShards = k;
    region.ParityShards = n - k;
    region.PerformanceProfile = "balanced";
    vb.Name = "bench";
    for (int64_t i = 0; i < n; ++i) {
      auto fs = cmd::fs::NewFSObjectLayerPell(benchRoot(static_cast<size_t>(i)).string(), Context::Background(),
                                              cmd::fs::FSOptions{.diskMount = true});
      // Setup failures abort the process, here and below, rather than let a run report figures for
      // work that did not happen.
      if (!fs) std::abort();
      std::shared_ptr<cmd::fs::FSObjects> store = std::move(*fs);
      (void)store->MakeBucketWithLocation(Context::Background(), "bench", "");
      layers.push_back(store);
      auto ur = std::make_shared<conf::UpstreamRegion>();
      ur->ID = UUID::NewRandom();
      ur->Name = "r" + std::to_string(i);
      region.UpstreamRegions.push_back(ur);
      auto simple = std::make_shared<conf::VirtualRegion>();
      simple->ID = UUID::NewRandom();
      simple->DataShards = 1;
      simple->UpstreamRegions = {ur};
      ups.push_back({.client = store, .simpleRegion = simple, .provider = "fs", .backendID = ""});
      auto ub = std::make_shared<conf::UpstreamBucket>();
      ub->Name = "bench";
      ub->VirtualRegionID = region.ID;
      ub->UpstreamRegionID = ur->ID;
      vb.UpstreamBuckets.push_back(ub);
    }
    // Built after the loop because the router takes copies of ups and region; entries added later
    // would not reach it.
    router = std::make_unique<compositeBackendRouter>(ups, std::make_shared<conf::VirtualRegion>(region));
  }
  ~stores() {
    for (size_t i = 0; i < layers.size(); ++i) {
      (void)layers[i]->Shutdown(Context::Background());
      std::filesystem::remove_all(benchRoot(i));
    }
  }

  conf::VirtualRegion region;
  conf::VirtualBucket vb;
  std::vector<std::shared_ptr<cmd::fs::FSObjects>> layers;
  std::vector<upstreamInfo> ups;
  std::unique_ptr<compositeBackendRouter> router;
};

// A PUT needs a fresh reader over a fresh src, since reading consumes them. Both callers declare
// src before the reader, so it is destroyed after it.
cmd::PutObjReader readerOf(io::SpanReader& src, int64_t size) {
  auto r = hash::Reader::New(src, size, "", "", size);
  if (!r) std::abort();
  return cmd::NewPutObjReader(std::shared_ptr<hash::Reader>(std::move(*r)), nullptr, "");
}

void put(cmd::ObjectLayer& layer, const std::string& object, std::string_view data) {
  io::SpanReader src(data);
  auto reader = readerOf(src, static_cast<int64_t>(data.size()));
  if (!layer.PutObject(Context::Background(), "bench", object, reader, {})) std::abort();
}

cmd::ObjectOptions compositePut(stores& s, std::string_view data) {
  cmd::ObjectOptions opts{.ActiveSegment = std::make_shared<objectregistry::SegmentInstance>()};
  io::SpanReader src(data);
  auto reader = readerOf(src, static_cast<int64_t>(data.size()));
  if (!s.router->PutObject(Context::Background(), s.vb, "object", reader, opts)) std::abort();
  // PutObject fills the segment instance; the segment with the size of the plain data is attached
  // here afterwards. The returned opts carry both to GetObjectNInfo.
  opts.ActiveSegment->Segment =
      std::make_shared<objectregistry::Segment>(objectregistry::Segment{.Size = static_cast<int64_t>(data.size())});
  return opts;
}

// Reads to the end in pieces of up to 1 MiB, a count of 0 marking the end. GETs are timed through
// this so that rebuilding the data is part of the figure.
void drain(cmd::GetObjectReader& r) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    auto n = r.Read(buf);
    if (!n) std::abort();
    if (*n == 0) break;
  }
  (void)r.Close();
}

// Arguments: data shards, all shards, object size.
void BM_CompositePut(benchmark::State& state) {
  stores s(state.range(0), state.range(1));
  const std::string data(static_cast<size_t>(state.range(2)), 'v');
  // Each pass stores the same object name again. Creating the stores and the data stays outside
  // the timed loop.
  for (auto _ : state) compositePut(s, data);
  // Counts the caller's bytes, not the stored ones: 1+2 at 1 MiB counts 1 MiB per pass although
  // three copies are written.
  state.SetBytesProcessed(state.iterations() * state.range(2));
}

void BM_CompositeGet(benchmark::State& state) {
  stores s(state.range(0), state.range(1));
  const std::string data(static_cast<size_t>(state.range(2)), 'v');
  cmd::ObjectOptions opts = compositePut(s, data);
  for (auto _ : state) {
    auto r = s.router->GetObjectNInfo(Context::Background(), s.vb, "object", nullptr, {}, cmd::readLock, opts);
    if (!r) std::abort();
    drain(**r);
  }
  state.SetBytesProcessed(state.iterations() * state.range(2));
}

// The anchor of a simple region: the whole object into one store.
void BM_SimplePut(benchmark::State& state) {
  // The shape is fixed at one store; the size still comes from range(2) because single passes k
  // and n as well.
  stores s(1, 1);
  const std::string data(static_cast<size_t>(state.range(2)), 'v');
  for (auto _ : state) put(*s.layers[0], "object", data);
  state.SetBytesProcessed(state.iterations() * state.range(2));
}

void BM_SimpleGet(benchmark::State& state) {
  stores s(1, 1);
  const std::string data(static_cast<size_t>(state.range(2)), 'v');
  put(*s.layers[0], "object", data);
  for (auto _ : state) {
    auto r = s.layers[0]->GetObjectNInfo(Context::Background(), "bench", "object", nullptr, {}, cmd::readLock, {});
    if (!r) std::abort();
    drain(**r);
  }
  state.SetBytesProcessed(state.iterations() * state.range(2));
}

// The anchor of the fan-out: the coder's shard sizes put at once, one
// plain PUT per store, without coding.
void BM_ParallelShardPuts(benchmark::State& state) {
  const int64_t k = state.range(0), n = state.range(1), size = state.range(2);
  stores s(k, n);
  // The coder is only asked for its shard sizes; nothing is coded, neither here nor in the loop.
  auto coder = tarnel::NewCoderWithSize(tarnel::plugins::KolviPlugin(k, n - k, kolvi::Profile::kBalanced), size, false);
  if (!coder) std::abort();
  const std::vector<int64_t> sizes = coder->ShardSizes(size);
  std::vector<std::string> shards;
  for (int64_t sz : sizes) shards.emplace_back(static_cast<size_t>(sz), 'v');
  for (auto _ : state) {
    std::vector<std::thread> puts;
    // i is captured by value as it changes with the loop; the rest may be references because the
    // threads are joined before the pass ends. Thread start and join are part of the timing.
    for (size_t i = 0; i < shards.size(); ++i) puts.emplace_back([&, i] { put(*s.layers[i], "object", shards[i]); });
    for (std::thread& t : puts) t.join();
  }
  state.SetBytesProcessed(state.iterations() * size);
}

// Two sizes, 1 MiB and 256 MiB, times three shapes give six runs per benchmark. Real time is used
// because the work runs on other threads, which the CPU time of the calling thread would leave
// out.
void layouts(benchmark::internal::Benchmark* b) {
  for (int64_t size : {int64_t{1} << 20, int64_t{256} << 20}) {
    b->Args({1, 3, size})->Args({2, 3, size})->Args({4, 6, size});
  }
  b->ArgNames({"k", "n", "bytes"})->UseRealTime()->Unit(benchmark::kMillisecond);
}

void single(benchmark::internal::Benchmark* b) {
  b->Args({1, 1, int64_t{1} << 20})->Args({1, 1, int64_t{256} << 20});
  b->ArgNames({"k", "n", "bytes"})->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_SimplePut)->Apply(single);
BENCHMARK(BM_SimpleGet)->Apply(single);
BENCHMARK(BM_ParallelShardPuts)->Apply(layouts);
BENCHMARK(BM_CompositePut)->Apply(layouts);
BENCHMARK(BM_CompositeGet)->Apply(layouts);

}  // namespace
}  // namespace vorerero::bridge::router
