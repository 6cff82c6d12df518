// Read: every node is asked for its piece of the range at once; the coder
// rebuilds the data from whichever shards arrive first.
#include <atomic>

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

}  // namespace

Result<ReadResult> Client::Read(const Context& ctx, const UUID& key, Range r) const {
  // The range the coder would refuse, refused before any node is asked.
  if (r.Start < 0 || (r.End != -1 && r.End < r.Start)) return Unexpected(InvalidRangeError(r));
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
