// Write and read throughput of the cache cluster client through 4+2 local
// nodes, beside streaming the same bytes over the protocol to one node
// without erasure coding; and the write through nodes that commit without
// syncing, which prices the sync. The 1 KiB writes also run from 16
// threads at once, as a server's PUTs do: the nodes' commits that arrive
// together share their syncs.
#include <benchmark/benchmark.h>

#include "pkg/base/context.h"
#include "tarnel/node/testing/local_cluster.h"
#include "tarnel/pkg/cache/cache_node.h"
#include "tarnel/pkg/cache/client.h"
#include "tarnel/pkg/plugins/kolvi_plugin.h"
#include "tarnel/pkg/tarnel/coder.h"
#include "tarnel/pkg/tarnel/testing/read_shards.h"

namespace tarnel::cache {
namespace {

using vorerero::Context;
using vorerero::UUID;

class spanSource final : public vorerero::io::ReadCloser {
 public:
  explicit spanSource(const std::string& s) : r_(std::string_view(s)) {}
  vorerero::Result<size_t> Read(std::span<char> buf) override { return r_.Read(buf); }
  vorerero::Error Close() override { return {}; }

 private:
  vorerero::io::SpanReader r_;
};

struct fixture {
  std::unique_ptr<node::testing::LocalCluster> nodes;
  std::shared_ptr<Client> client;
  std::unique_ptr<detail::CacheNode> single;  // node 0, spoken to directly
  std::string data = tarnel::testing::pattern(size_t{64} << 20);
};

fixture* start(bool sync) {
  auto* f = new fixture;
  auto nodes = node::testing::LocalCluster::Start(6, {.sync = sync});
  if (!nodes) std::abort();
  f->nodes = *std::move(nodes);
  auto client = NewClient(Context::Background(), plugins::NewKolviPlugin(4, 2, kolvi::Profile::kBalanced), false,
                          f->nodes->Addresses());
  auto single = detail::dialNode(f->nodes->node(0).Address(), nullptr);
  if (!client || !single) std::abort();
  f->client = *std::move(client);
  f->single = *std::move(single);
  return f;
}

fixture& setup() {
  static fixture* f = start(true);
  return *f;
}

// Nodes whose commits do not wait for the disk.
fixture& setupNoSync() {
  static fixture* f = start(false);
  return *f;
}

std::string_view object(int64_t size) { return std::string_view(setup().data).substr(0, size); }

void drain(benchmark::State& state, vorerero::io::Reader& r) {
  vorerero::io::DiscardWriter sink;
  auto n = vorerero::io::Copy(sink, r);
  if (!n) state.SkipWithError(n.error().Message().c_str());
}

void clusterWrite(benchmark::State& state, fixture& f) {
  const int64_t size = state.range(0);
  const std::string data(object(size));
  for (auto _ : state) {
    KeyResult w = f.client->Write(Context::Background(), std::make_unique<spanSource>(data), size);
    if (w.Err) state.SkipWithError(w.Err.Message().c_str());
    state.PauseTiming();
    (void)f.client->Remove(Context::Background(), w.Key);  // keeps the disks small; not measured
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * size);
  state.SetItemsProcessed(state.iterations());
}

void BM_ClusterWrite(benchmark::State& state) { clusterWrite(state, setup()); }
void BM_ClusterWriteNoSync(benchmark::State& state) { clusterWrite(state, setupNoSync()); }

void BM_ClusterRead(benchmark::State& state) {
  fixture& f = setup();
  const int64_t size = state.range(0);
  const std::string data(object(size));
  KeyResult w = f.client->Write(Context::Background(), std::make_unique<spanSource>(data), size);
  for (auto _ : state) {
    auto r = f.client->Read(Context::Background(), w.Key, {0, -1});
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    drain(state, *r->Reader);
  }
  (void)f.client->Remove(Context::Background(), w.Key);
  state.SetBytesProcessed(state.iterations() * size);
}

// The whole object as one shard of a 1+1 coder: the node holds it one to
// one, so this is the protocol (blocks, hashsums, gRPC, the node's disk)
// without the coder and without the fan-out.
ShardInfo rawShard(int64_t size) {
  auto coder = NewCoderWithSize(*plugins::NewKolviPlugin(1, 1, kolvi::Profile::kBalanced), size, false);
  return {*coder->Metadata(), size, 0, size, 0};
}

void BM_RawStreamWrite(benchmark::State& state) {
  fixture& f = setup();
  const int64_t size = state.range(0);
  const std::string data(object(size));
  const ShardInfo info = rawShard(size);
  for (auto _ : state) {
    const UUID key = UUID::NewRandom();
    vorerero::io::SpanReader src{std::string_view(data)};
    if (auto e = f.single->write(Context::Background(), key, info, src)) state.SkipWithError(e.Message().c_str());
    state.PauseTiming();
    (void)f.single->remove(Context::Background(), key);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * size);
  state.SetItemsProcessed(state.iterations());
}

void BM_RawStreamRead(benchmark::State& state) {
  fixture& f = setup();
  const int64_t size = state.range(0);
  const std::string data(object(size));
  const UUID key = UUID::NewRandom();
  vorerero::io::SpanReader src{std::string_view(data)};
  (void)f.single->write(Context::Background(), key, rawShard(size), src);
  for (auto _ : state) {
    auto r = f.single->read(Context::Background(), key, {0, -1});
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    drain(state, *r->reader);
  }
  (void)f.single->remove(Context::Background(), key);
  state.SetBytesProcessed(state.iterations() * size);
}

constexpr int64_t kKiB = 1 << 10, kMiB = 1 << 20;
BENCHMARK(BM_ClusterWrite)->Arg(kKiB)->Arg(kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClusterWrite)->Arg(kKiB)->Threads(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClusterWriteNoSync)->Arg(kKiB)->Arg(kMiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClusterWriteNoSync)->Arg(kKiB)->Threads(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawStreamWrite)->Arg(kKiB)->Arg(kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawStreamWrite)->Arg(kKiB)->Threads(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClusterRead)->Arg(kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawStreamRead)->Arg(kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarnel::cache
