// Read: every node is asked for its piece of the range at once; the coder
// rebuilds the data from whichever shards arrive first.
#include <atomic>
#include <mutex>
#include <optional>

#include "tarnel/pkg/cache/background.h"
#include "tarnel/pkg/cache/cache_node.h"
#include "tarnel/pkg/cache/client.h"
#include "tarnel/pkg/cache/fan_out.h"
#include "tarnel/pkg/tarnel/coder.h"
#include "tarnel/pkg/tarnel/errors.h"
#include "tarnel/pkg/tarnel/worker.h"

namespace tarnel::cache {

using vorerero::Chan;
using vorerero::Context;
using vorerero::Result;
using vorerero::Unexpected;
using vorerero::UUID;

namespace {

// The data reader of a read. The read's node streams run under a context of
// their own, which ends as soon as the data is complete or has failed, and
// before the reader is closed: a failed or abandoned read lets go of every
// node at once, not when the caller's context ends.
class readStream final : public vorerero::io::ReadCloser {
 public:
  readStream(std::unique_ptr<DataReader> r, vorerero::CancelFunc cancel)
      : r_(std::move(r)), cancel_(std::move(cancel)) {}
  ~readStream() override { (void)Close(); }

  Result<size_t> Read(std::span<char> buf) override {
    auto n = r_->Read(buf);
    if (!n || (*n == 0 && !buf.empty())) cancel_();
    return n;
  }

  vorerero::Error Close() override {
    cancel_();
    return r_->Close();
  }

 private:
  std::unique_ptr<DataReader> r_;
  vorerero::CancelFunc cancel_;
};

// The bytes of a read gathered whole.
class heldData final : public vorerero::io::ReadCloser {
 public:
  explicit heldData(std::string data) : r_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override { return r_.Read(buf); }
  vorerero::Error Close() override { return {}; }

 private:
  vorerero::io::StringReader r_;
};

// The shards of one stripe as they come in: only one that fits the object
// counts towards the k that let the other calls go.
struct heldStripe {
  const int64_t k, objectSize;
  const size_t width;  // the chunks of one stripe
  std::mutex mu;       // guards the rest
  std::optional<Coder> coder;
  std::string meta;      // the coder as the first fitting head has it
  bool refused = false;  // that coder is not the one the object was sized for
  std::vector<std::string> bufs;
  std::vector<bool> have;
  int64_t usable = 0;

  heldStripe(int64_t k, int64_t objectSize, size_t width)
      : k(k), objectSize(objectSize), width(width), bufs(width), have(width) {}

  // Keeps h if it is a shard of this object of the length its index has;
  // true once nothing more is needed (k shards, or the read is refused).
  bool take(detail::HeldShard& h) {
    std::lock_guard lock(mu);
    if (refused || usable >= k || h.info.ObjectSize != objectSize) return false;
    if (!coder) {
      auto c = NewCoderFromMetadata(h.info.ObjectCoder);
      if (!c || c->K() != k || c->plugin()->ChunkSizes().size() != width ||
          objectSize > k * c->plugin()->ChunkSizes()[0]) {
        refused = true;
        return true;
      }
      coder = *std::move(c);
      meta = h.info.ObjectCoder;
    }
    // As in the streaming read: data shards of a coder that discards them
    // are not used.
    const int64_t idx = h.info.ShardIndex;
    const int64_t first = coder->DiscardDataShards() ? k : 0;
    if (h.info.ObjectCoder != meta || idx < first || idx >= static_cast<int64_t>(width)) return false;
    const auto i = static_cast<size_t>(idx);
    const int64_t want = k == 1 ? objectSize : coder->plugin()->ChunkSizes()[i];
    if (have[i] || static_cast<int64_t>(h.bytes.size()) != want) return false;
    bufs[i] = std::move(h.bytes);
    have[i] = true;
    return ++usable == k;
  }
};

}  // namespace

std::optional<ReadResult> Client::readWhole(const Context& ctx, const UUID& key, Range r, int64_t objectSize) const {
  auto expected = NewCoderWithSize(*plugin_, objectSize, discardData_);
  if (!expected) return std::nullopt;
  const int64_t k = K();
  const std::span<const int64_t> chunks = expected->plugin()->ChunkSizes();
  const int64_t end = r.End == -1 ? objectSize : r.End;
  // A range past the end is the streaming read's to refuse.
  if (objectSize > k * chunks[0] || end > objectSize || r.Start > end || chunks[0] > detail::kShardAtHand) {
    return std::nullopt;
  }

  // Every node at once from this thread, each for its whole shard (one
  // stripe's chunk: what any range of the object needs); once k shards that
  // fit are in, the others are let go.
  const size_t n = nodes_.size();
  auto [rctx, cancel] = Context::WithCancel(ctx);
  heldStripe held(k, objectSize, chunks.size());
  (void)detail::startOnEveryNode(n, [&, cancel = cancel](size_t i, detail::DoneFunc done) {
    return nodes_[i]->startRead(rctx, key, Range{0, -1}, detail::kShardAtHand,
                                [&held, cancel, done = std::move(done)](Result<detail::HeldShard> got) {
                                  if (got && held.take(*got)) cancel();
                                  done({});
                                });
  });
  cancel();
  if (held.refused || held.usable < k) return std::nullopt;

  const Coder& coder = *held.coder;
  std::vector<std::string>& bufs = held.bufs;
  std::string data;
  if (k == 1) {
    for (size_t i = 0; i < bufs.size(); ++i) {
      if (held.have[i]) data = std::move(bufs[i]);
    }
  } else {
    std::vector<int64_t> missing;
    std::vector<std::span<char>> views(chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i) {
      if (!held.have[i] && i < static_cast<size_t>(k)) {
        bufs[i].assign(static_cast<size_t>(coder.plugin()->ChunkSizes()[i]), '\0');
        missing.push_back(static_cast<int64_t>(i));
      }
      if (held.have[i] || i < static_cast<size_t>(k)) views[i] = bufs[i];
    }
    if (!missing.empty() && coder.plugin()->Reconstruct(views, missing)) return std::nullopt;
    for (int64_t i = 0; i < k; ++i) data += bufs[static_cast<size_t>(i)];
  }
  data.resize(static_cast<size_t>(objectSize));
  data = data.substr(static_cast<size_t>(r.Start), static_cast<size_t>(end - r.Start));
  const int64_t count = end - r.Start;
  return ReadResult{std::make_unique<heldData>(std::move(data)), count};
}

Result<ReadResult> Client::Read(const Context& ctx, const UUID& key, Range r, int64_t objectSize) const {
  // The range the coder would refuse, refused before any node is asked.
  if (r.Start < 0 || (r.End != -1 && r.End < r.Start)) return Unexpected(InvalidRangeError(r));
  if (objectSize > 0) {
    if (std::optional<ReadResult> whole = readWhole(ctx, key, r, objectSize)) return *std::move(whole);
  }
  const size_t n = nodes_.size();
  // The node calls and their streams are the client's work: its end cancels
  // them and waits for them (a stream is held by the coder's workers).
  auto [rctx, cancel] = background_->Bind(ctx);
  auto headers = std::make_shared<Chan<ShardInfo>>(n);
  auto shards = std::make_shared<Chan<Shard>>(0);
  auto pending = std::make_shared<std::atomic<size_t>>(n);
  for (size_t i = 0; i < n; ++i) {
    tarnel::detail::Go([rctx = rctx, node = nodes_[i], key, r, headers, shards, pending, work = background_->Enter()] {
      if (auto got = node->read(rctx, key, r)) {
        (void)headers->Send(got->info);  // has room for every node
        // The deleter holds the work until the stream itself is gone.
        std::shared_ptr<vorerero::io::ReadCloser> reader(got->reader.release(),
                                                         [work](vorerero::io::ReadCloser* s) { delete s; });
        if (shards->Send({got->info.ShardIndex, reader}, rctx)) (void)reader->Close();  // never fails
      }
      // A node that fails takes no part. The last one closes both queues.
      if (pending->fetch_sub(1) == 1) {
        headers->Close();
        shards->Close();
      }
    });
  }

  std::optional<ShardInfo> first = headers->Recv();  // the quickest node's
  if (!first) {
    cancel();
    return Unexpected(ErrObjectUnavailable);
  }
  const int64_t end = r.End == -1 ? first->ObjectSize : r.End;
  auto coder = NewCoderFromMetadata(first->ObjectCoder);
  if (!coder) {
    cancel();
    return Unexpected(coder.error());
  }
  auto data = coder->Reconstruct(rctx, shards, r.Start, end);
  if (!data) {
    cancel();
    return Unexpected(data.error());
  }
  return ReadResult{std::make_unique<readStream>(*std::move(data), cancel), end - r.Start};
}

}  // namespace tarnel::cache
