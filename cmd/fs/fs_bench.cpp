// PUT and GET through the filesystem store beside plain file writes and
// reads of the same sizes. Both write paths make the data durable (the
// store syncs its data file and its fs.json; the plain write syncs its
// file), so the difference is the store's own work.
//   ninja -C build vorerero_fs_bench && build/cmd/fs/vorerero_fs_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "cmd/fs/fs_objects.h"
#include "cmd/get_object_reader.h"
#include "pkg/hash/reader.h"

namespace vorerero::cmd::fs {
namespace {

// The process id keeps two runs at the same time apart. Within one run the benchmarks share this
// path, so each removes it when it ends.
std::filesystem::path benchRoot() {
  return std::filesystem::temp_directory_path() / ("vorerero_fs_bench_" + std::to_string(::getpid()));
}

// Owns a store with one bucket for the length of a benchmark. Built before the timed loop and
// destroyed after it, so neither start-up nor clean-up is measured.
struct Store {
  Store() {
    auto fs = NewFSObjectLayerPell(benchRoot().string(), Context::Background(), FSOptions{.diskMount = true});
    if (!fs) std::abort();
    store = std::move(*fs);
    (void)store->MakeBucketWithLocation(Context::Background(), "bench", "");
  }
  ~Store() {
    (void)store->Shutdown(Context::Background());
    // The store object goes before its directory, so nothing it still does on destruction meets a
    // tree that is already deleted.
    store.reset();
    std::filesystem::remove_all(benchRoot());
  }
  std::unique_ptr<FSObjects> store;
};

void put(FSObjects& store, const std::string& object, const std::string& data) {
  // src is a view of data and the hash reader reads from src, so both have to outlive the
  // PutObject call.
  io::SpanReader src(std::string_view{data});
  auto r = hash::Reader::New(src, static_cast<int64_t>(data.size()), "", "", static_cast<int64_t>(data.size()));
  auto reader = NewPutObjReader(std::shared_ptr<hash::Reader>(std::move(*r)), nullptr, "");
  if (!store.PutObject(Context::Background(), "bench", object, reader, {})) std::abort();
}

void BM_StorePut(benchmark::State& state) {
  Store s;
  const std::string data(static_cast<size_t>(state.range(0)), 'v');
  // The same key is written each time, so after the first iteration this measures replacing an
  // object, not creating one.
  for (auto _ : state) put(*s.store, "object", data);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_StoreGet(benchmark::State& state) {
  Store s;
  const std::string data(static_cast<size_t>(state.range(0)), 'v');
  put(*s.store, "object", data);
  // The same 1 MiB buffer size as in BM_PlainRead, so both sides ask for data in equal pieces: at
  // least 16 reads for the 16 MiB object.
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    auto r = s.store->GetObjectNInfo(Context::Background(), "bench", "object", nullptr, {}, readLock, {});
    if (!r) std::abort();
    while (auto n = (*r)->Read(buf)) {
      // A successful read of zero bytes still counts as true in the loop condition, so the end of
      // the data needs its own test.
      if (*n == 0) break;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_PlainWrite(benchmark::State& state) {
  std::filesystem::create_directories(benchRoot());
  const std::string path = (benchRoot() / "plain").string();
  const std::string data(static_cast<size_t>(state.range(0)), 'v');
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    // Writes in pieces of at most 1 MiB: 16 MiB takes 16 writes, 4 KiB a single write of 4096
    // bytes. A short write aborts the run.
    for (size_t off = 0; off < data.size(); off += 1 << 20) {
      const size_t n = std::min<size_t>(1 << 20, data.size() - off);
      if (::write(fd, data.data() + off, n) != static_cast<ssize_t>(n)) std::abort();
    }
    ::fdatasync(fd);
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  std::filesystem::remove_all(benchRoot());
}

void BM_PlainRead(benchmark::State& state) {
  std::filesystem::create_directories(benchRoot());
  const std::string path = (benchRoot() / "plain").string();
  {
    // The inner block frees this copy before the timed loop. The file isn't synced here because
    // just the reads are timed.
    const std::string data(static_cast<size_t>(state.range(0)), 'v');
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::abort();
    ::close(fd);
  }
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  std::filesystem::remove_all(benchRoot());
}

// The sizes are 4096 and 16777216 bytes. Wall-clock time is used because waiting for a disk sync
// costs hardly any CPU time and would otherwise vanish from the result.
BENCHMARK(BM_StorePut)->Arg(4 << 10)->Arg(16 << 20)->UseRealTime();
BENCHMARK(BM_PlainWrite)->Arg(4 << 10)->Arg(16 << 20)->UseRealTime();
BENCHMARK(BM_StoreGet)->Arg(4 << 10)->Arg(16 << 20)->UseRealTime();
BENCHMARK(BM_PlainRead)->Arg(4 << 10)->Arg(16 << 20)->UseRealTime();

}  // namespace
}  // namespace vorerero::cmd::fs
