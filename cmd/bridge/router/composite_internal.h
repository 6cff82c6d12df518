// Pieces the composite router's object and multipart operations share.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cmd/bridge/router/backend_base.h"
#include "cmd/object_options.h"
#include "cmd/put_obj_reader.h"
#include "kolvi/pkg/kolvi/profile.h"
#include "pkg/base/io.h"
#include "pkg/hash/reader.h"
#include "pkg/objectregistry/records.h"
#include "tarnel/pkg/tarnel/coder.h"

namespace vorerero::bridge::router::composite {

// How a region codes its objects and what its instances record.
struct coderParams {
  int64_t k = 0;
  int64_t m = 0;
  kolvi::Profile profile = kolvi::Profile::kBalanced;
  bool discard = false;
  objectregistry::DispersalMethod dispersal = objectregistry::DispersalMethod::None;
  objectregistry::TarnelConfig stored;  // without Coder
};

// errInvalidPerformanceProfile or errInvalidDispersalType for a region
// that codes nothing.
Result<coderParams> chooseCoder(const conf::VirtualRegion& r);
// The index of the first shard a coder stores: K when data shards are
// discarded, else 0. Upstream i stores index first + i.
int64_t firstStoredIndex(const coderParams& p);
inline int64_t firstStoredIndex(const tarnel::Coder& c) { return c.DiscardDataShards() ? c.K() : 0; }

// The text of the upstream's simple region id: the key of the multipart
// records.
Result<std::string> regionKey(const upstreamInfo& u);
Result<conf::UpstreamRegion> upstreamRegion(const upstreamInfo& u);

// The caller's stream as the encoder reads it. The encoder closes it when
// it is done with it (at its end, or when its context ends, possibly during
// a read); the write may return only after released(), since the stream
// belongs to its caller.
class releasedInput {
 public:
  explicit releasedInput(io::Reader& src) : src_(&src) {}
  // The stream to hand to Encode.
  std::unique_ptr<io::ReadCloser> stream();
  // Blocks until the encoder has closed the stream and no read of it is
  // under way.
  void waitReleased();

 private:
  class guard;
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    io::Reader* src = nullptr;  // null once closed
    bool reading = false;
  };
  io::Reader* src_;
  std::shared_ptr<state> state_ = std::make_shared<state>();
};

// The coded shard streams of one write, by upstream. Each is closed on
// every way out of its upload, so that a failed upload never holds the
// encoder (and so every other upload) back.
struct shardStreams {
  std::vector<std::shared_ptr<io::ReadCloser>> streams;
  // Discards what is left of stream i; returns once the encoder has ended.
  void close(size_t i) const;
};

// The coded shards of one write: stream, size and index per upstream. The
// encoder reads the caller's stream until input->waitReleased() returns.
struct encoded {
  std::optional<tarnel::Coder> coder;
  std::shared_ptr<shardStreams> shards = std::make_shared<shardStreams>();
  std::vector<int64_t> sizes;
  std::vector<int64_t> indexes;
  std::unique_ptr<releasedInput> input;  // none for an empty write
};

// Codes `size` bytes of data with coder into n shard streams, or makes n
// empty ones (indexes first, first + 1, ...) for an empty write or none
// coder. errInvalidNumberOfBackends, before anything is read, when the
// coder stores other than n shards.
Result<encoded> encodeShards(const Context& ctx, std::optional<tarnel::Coder> coder, io::Reader& data, int64_t size,
                             size_t n, int64_t first);

// The stream of an empty shard.
class emptyStream final : public io::ReadCloser {
 public:
  Result<size_t> Read(std::span<char>) override { return size_t{0}; }
  Error Close() override { return {}; }
};

// Uploads `size` bytes of a shard stream through put, as a verified
// reader of that size.
template <class T>
Result<T> uploadShard(io::Reader& shard, int64_t size, const std::function<Result<T>(cmd::PutObjReader&)>& put) {
  VORERERO_TRY(std::unique_ptr<hash::Reader> verified, hash::Reader::New(shard, size, "", "", size));
  std::shared_ptr<hash::Reader> shared = std::move(verified);
  cmd::PutObjReader reader = cmd::NewPutObjReader(shared, nullptr, "");
  return put(reader);
}

// What every task of one call shares: the router's upstreams and region
// and the call's arguments, copied, since a task may outlive its call.
struct callArgs {
  Context ctx = Context::Background();
  std::vector<upstreamInfo> ups;
  std::shared_ptr<const conf::VirtualRegion> vregion;
  conf::VirtualBucket vb;
  std::string object;
  cmd::ObjectOptions opts;
};

// The metric counters of one upstream, with the instance's dispersal label.
void countTransfer(const upstreamInfo& u, const std::string& region, const std::string& dispersal,
                   std::string_view counter, double amount);

}  // namespace vorerero::bridge::router::composite
