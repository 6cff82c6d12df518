// The streaming encoder: one worker cuts the input into stripes of k data
// chunks in a ring of 5 stripes, computes each stripe's parity in place and
// hands every shard stream views into the ring through a queue of 3.
//
// Why 5 slots suffice: when the worker fills stripe s, every queue has
// accepted stripe s-1; a queue holds at most s-3 .. s-1 and its reader at
// most s-4, so stripe s-5, which shares the slot, is no longer referenced.
#include <algorithm>
#include <cstring>
#include <numeric>

#include "pkg/base/random.h"
#include "tarnel/pkg/tarnel/coder.h"
#include "tarnel/pkg/tarnel/errors.h"
#include "tarnel/pkg/tarnel/stream_util.h"
#include "tarnel/pkg/tarnel/worker.h"

namespace tarnel {

using vorerero::Chan;
using vorerero::Context;
using vorerero::Error;

namespace {

constexpr int64_t kRingStripes = 5;
constexpr size_t kShardQueue = 3;

struct shardBuffer {
  std::span<const char> buf;
  Error err;  // ends the stream after buf
};

// Shared by the encoder worker, the input closer and the shard readers, so
// that the ring outlives the last view handed out.
struct encoding {
  std::vector<char> ring;
  std::vector<std::unique_ptr<Chan<shardBuffer>>> queues;
  std::shared_ptr<vorerero::io::ReadCloser> input;
  Chan<int> done;  // only ever closed
};

class ShardReader final : public vorerero::io::ReadCloser {
 public:
  ShardReader(std::shared_ptr<encoding> enc, Chan<shardBuffer>& next) : enc_(std::move(enc)), next_(next) {}
  ~ShardReader() override { (void)Close(); }

  vorerero::Result<size_t> Read(std::span<char> p) override {
    return cur_.read(p, [&] {
      std::optional<shardBuffer> next = next_.Recv();
      // A queue closed without its final element: the encoding was
      // cancelled while this stream was not being read.
      if (!next) next = shardBuffer{{}, ErrOperationCanceled};
      cur_.piece = next->buf;
      cur_.err = next->err;
      cur_.pos = 0;
    });
  }

  // Discards what is left, so that a closed shard never holds the encoder
  // back; returns once the encoder worker has ended.
  Error Close() override {
    if (closed_) return {};
    closed_ = true;
    while (next_.Recv()) {
    }
    cur_ = {{}, 0, cur_.err ? cur_.err : vorerero::io::ErrClosedPipe};
    return {};
  }

 private:
  std::shared_ptr<encoding> enc_;
  Chan<shardBuffer>& next_;
  detail::pieceCursor cur_;
  bool closed_ = false;
};

// Pseudo-random padding of the last stripe, seeded once per encoding.
class padding {
 public:
  padding() : state_(vorerero::random::Uint64() | 1) {}
  void fill(std::span<char> out) {
    size_t i = 0;
    while (i < out.size()) {
      // xorshift64*
      state_ ^= state_ >> 12;
      state_ ^= state_ << 25;
      state_ ^= state_ >> 27;
      const uint64_t v = state_ * 0x2545F4914F6CDD1DULL;
      const size_t n = std::min(sizeof v, out.size() - i);
      std::memcpy(out.data() + i, &v, n);
      i += n;
    }
  }

 private:
  uint64_t state_;
};

void encodeWorker(const Context& ctx, const std::shared_ptr<CoderPlugin>& plugin, bool discardData, encoding& enc) {
  const std::span<const int64_t> sizes = plugin->ChunkSizes();
  const int64_t k = plugin->K();
  const size_t total = sizes.size();
  const size_t firstStored = discardData ? static_cast<size_t>(k) : 0;
  const int64_t dataBytes = k * sizes[0];
  std::vector<int64_t> offsets(total);
  std::exclusive_scan(sizes.begin(), sizes.end(), offsets.begin(), int64_t{0});
  const int64_t stripeBytes = offsets.back() + sizes.back();
  padding pad;
  std::vector<std::span<char>> views(total);

  // Sends one element to every stored shard; false when the context ended
  // while a queue was full (the queues are then closed without it).
  auto sendAll = [&](auto&& bufferOf, const Error& err) {
    for (size_t i = firstStored; i < total; ++i) {
      if (enc.queues[i - firstStored]->Send(shardBuffer{bufferOf(i), err}, ctx)) return false;
    }
    return true;
  };

  Error err;
  for (int64_t s = 0; !err; ++s) {
    char* slot = enc.ring.data() + (s % kRingStripes) * stripeBytes;
    detail::fill got = detail::readFull(*enc.input, {slot, static_cast<size_t>(dataBytes)});
    err = got.err ? got.err : (got.eof ? detail::errEndOfStream : Error());
    if (ctx.Done()) err = ErrOperationCanceled;
    const int64_t n = static_cast<int64_t>(got.n);
    if (n > 0 && (!err || err == detail::errEndOfStream)) {
      if (k > 1 && n < dataBytes) pad.fill({slot + n, static_cast<size_t>(dataBytes - n)});
      for (size_t i = 0; i < total; ++i) views[i] = {slot + offsets[i], static_cast<size_t>(sizes[i])};
      if (Error e = plugin->Encode(views)) err = e;
      // With one data chunk nothing is padded: every shard holds n bytes.
      const bool sent =
          sendAll([&](size_t i) { return std::span<const char>(views[i]).first(k == 1 ? n : sizes[i]); }, err);
      if (!sent) break;
    } else {
      (void)sendAll([](size_t) { return std::span<const char>(); }, err);
    }
  }
}

}  // namespace

std::vector<Shard> Coder::Encode(const Context& ctx, std::unique_ptr<vorerero::io::ReadCloser> input) const {
  const std::span<const int64_t> sizes = plugin_->ChunkSizes();
  const int64_t k = K();
  const size_t firstStored = discardData_ ? static_cast<size_t>(k) : 0;
  const int64_t stripeBytes = std::accumulate(sizes.begin(), sizes.end(), int64_t{0});

  auto enc = std::make_shared<encoding>();
  enc->ring.assign(static_cast<size_t>(kRingStripes * stripeBytes), 0);
  enc->input = std::move(input);
  std::vector<Shard> shards;
  for (size_t i = firstStored; i < sizes.size(); ++i) {
    enc->queues.push_back(std::make_unique<Chan<shardBuffer>>(kShardQueue));
    shards.push_back({static_cast<int64_t>(i), std::make_shared<ShardReader>(enc, *enc->queues.back())});
  }

  // The input closer also releases a read that waits when the context ends.
  detail::Go([ctx, enc] {
    (void)enc->done.Recv(ctx);
    (void)enc->input->Close();  // the stream's owner is done with it
  });
  detail::Go([ctx, plugin = plugin_, discard = discardData_, enc] {
    encodeWorker(ctx, plugin, discard, *enc);
    enc->done.Close();
    for (auto& q : enc->queues) q->Close();
  });
  return shards;
}

}  // namespace tarnel
