// Read: every node is asked for its piece of the range at once; the coder
// rebuilds the data from whichever shards arrive first.
#include <atomic>
#include <mutex>
#include <optional>

#include "tarnel/pkg/cache/background.h"
#include "tarnel/pkg/cache/cache_node.h"
#include "tarnel/pkg/cache/client.h"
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
  // stripe's chunk: what any range of the object needs); once k shards are
  // in, the others are let go.
  const size_t n = nodes_.size();
  auto [rctx, cancel] = Context::WithCancel(ctx);
  std::vector<std::optional<detail::HeldShard>> held(n);
  std::vector<std::unique_ptr<detail::Started>> calls(n);
  int64_t good = 0;  // under `running`'s order: each done counts before it is counted as done
  std::mutex mu;
  vorerero::WaitGroup running;
  running.Add(static_cast<int64_t>(n));
  for (size_t i = 0; i < n; ++i) {
    calls[i] = nodes_[i]->startRead(rctx, key, Range{0, -1}, detail::kShardAtHand,
                                    [&, i, cancel = cancel](Result<detail::HeldShard> got) {
                                      bool enough = false;
                                      if (got) {
                                        std::lock_guard lock(mu);
                                        held[i] = *std::move(got);
                                        enough = ++good == k;
                                      }
                                      if (enough) cancel();
                                      running.Done();  // the last touch of this frame
                                    });
  }
  running.Wait();
  calls.clear();
  cancel();

  // The stored coder decides, as the heads say; shards of another size than
  // one stripe's chunks are not used.
  std::optional<Coder> coder;
  std::string coderMeta;  // as the first usable head has it
  std::vector<std::string> bufs(chunks.size());
  std::vector<bool> have(chunks.size());
  int64_t usable = 0;
  for (std::optional<detail::HeldShard>& h : held) {
    if (!h || h->info.ObjectSize != objectSize) continue;
    if (!coder) {
      auto c = NewCoderFromMetadata(h->info.ObjectCoder);
      if (!c || c->K() != k || c->plugin()->ChunkSizes().size() != chunks.size()) return std::nullopt;
      coder = *std::move(c);
      coderMeta = h->info.ObjectCoder;
    }
    const auto idx = static_cast<size_t>(h->info.ShardIndex);
    if (h->info.ObjectCoder != coderMeta || idx >= chunks.size() || have[idx]) continue;
    const int64_t want = k == 1 ? objectSize : coder->plugin()->ChunkSizes()[idx];
    if (static_cast<int64_t>(h->bytes.size()) != want) continue;
    bufs[idx] = std::move(h->bytes);
    have[idx] = true;
    ++usable;
  }
  if (!coder || usable < k || objectSize > k * coder->plugin()->ChunkSizes()[0]) return std::nullopt;

  std::string data;
  if (k == 1) {
    for (size_t i = 0; i < bufs.size(); ++i) {
      if (have[i]) data = std::move(bufs[i]);
    }
  } else {
    std::vector<int64_t> missing;
    std::vector<std::span<char>> views(chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i) {
      if (!have[i] && i < static_cast<size_t>(k)) {
        bufs[i].assign(static_cast<size_t>(coder->plugin()->ChunkSizes()[i]), '\0');
        missing.push_back(static_cast<int64_t>(i));
      }
      if (have[i] || i < static_cast<size_t>(k)) views[i] = bufs[i];
    }
    if (!missing.empty() && coder->plugin()->Reconstruct(views, missing)) return std::nullopt;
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
