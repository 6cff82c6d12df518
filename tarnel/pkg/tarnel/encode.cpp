// The streaming encoder: one worker cuts the input into stripes of k data
// chunks in a ring of 5 stripes, computes each stripe's parity in place and
// hands every shard stream views into the ring through a queue of 3. The
// first stripe, and the read after it, are done on the caller's thread; an
// object that ends within the first stripe needs no worker at all.
//
// Why 5 slots suffice: when the worker fills stripe s, every queue has
// accepted stripe s-1; a queue holds at most s-3 .. s-1 and its reader at
// most s-4, so stripe s-5, which shares the slot, is no longer referenced.
#include <algorithm>
#include <atomic>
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
  std::atomic<bool> inputClosed{false};
  Chan<int> done;  // only ever closed

  void closeInput() {
    if (!inputClosed.exchange(true)) (void)input->Close();  // the stream's owner is done with it
  }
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

// Cuts, codes and hands out the stripes of one encoding.
class stripeCoder {
 public:
  stripeCoder(Context ctx, std::shared_ptr<CoderPlugin> plugin, bool discardData, encoding& enc)
      : ctx_(std::move(ctx)), plugin_(std::move(plugin)), enc_(enc) {
    const std::span<const int64_t> sizes = plugin_->ChunkSizes();
    sizes_.assign(sizes.begin(), sizes.end());
    k_ = plugin_->K();
    firstStored_ = discardData ? static_cast<size_t>(k_) : 0;
    dataBytes_ = k_ * sizes_[0];
    offsets_.resize(sizes_.size());
    std::exclusive_scan(sizes_.begin(), sizes_.end(), offsets_.begin(), int64_t{0});
    stripeBytes_ = offsets_.back() + sizes_.back();
    views_.resize(sizes_.size());
  }

  // Reads the data of stripe s into its ring slot.
  detail::fill read(int64_t s) { return detail::readFull(*enc_.input, {slot(s), static_cast<size_t>(dataBytes_)}); }

  // Codes stripe s, whose data `got` read, and hands it to every shard;
  // false once the encoding has ended (the last stripe, a failure, or the
  // context).
  bool emit(int64_t s, const detail::fill& got) {
    Error err = got.err ? got.err : (got.eof ? detail::errEndOfStream : Error());
    if (ctx_.Done()) err = ErrOperationCanceled;
    const int64_t n = static_cast<int64_t>(got.n);
    if (n > 0 && (!err || err == detail::errEndOfStream)) {
      char* data = slot(s);
      if (k_ > 1 && n < dataBytes_) pad_.fill({data + n, static_cast<size_t>(dataBytes_ - n)});
      for (size_t i = 0; i < sizes_.size(); ++i) views_[i] = {data + offsets_[i], static_cast<size_t>(sizes_[i])};
      if (Error e = plugin_->Encode(views_)) err = e;
      // With one data chunk nothing is padded: every shard holds n bytes.
      const bool sent =
          sendAll([&](size_t i) { return std::span<const char>(views_[i]).first(k_ == 1 ? n : sizes_[i]); }, err);
      return sent && !err;
    }
    (void)sendAll([](size_t) { return std::span<const char>(); }, err);
    return false;
  }

  void run(int64_t s, detail::fill got) {
    while (emit(s, got)) got = read(++s);
  }

 private:
  char* slot(int64_t s) { return enc_.ring.data() + (s % kRingStripes) * stripeBytes_; }

  // Sends one element to every stored shard; false when the context ended
  // while a queue was full (the queues are then closed without it).
  template <class BufferOf>
  bool sendAll(BufferOf&& bufferOf, const Error& err) {
    for (size_t i = firstStored_; i < sizes_.size(); ++i) {
      if (enc_.queues[i - firstStored_]->Send(shardBuffer{bufferOf(i), err}, ctx_)) return false;
    }
    return true;
  }

  Context ctx_;
  std::shared_ptr<CoderPlugin> plugin_;
  encoding& enc_;
  std::vector<int64_t> sizes_, offsets_;
  int64_t k_ = 0, dataBytes_ = 0, stripeBytes_ = 0;
  size_t firstStored_ = 0;
  padding pad_;
  std::vector<std::span<char>> views_;
};

void finish(encoding& enc) {
  enc.done.Close();
  for (auto& q : enc.queues) q->Close();
}

}  // namespace

std::vector<Shard> Coder::Encode(const Context& ctx, std::unique_ptr<vorerero::io::ReadCloser> input) const {
  bool codedWhole = false;
  return Encode(ctx, std::move(input), codedWhole);
}

std::vector<Shard> Coder::Encode(const Context& ctx, std::unique_ptr<vorerero::io::ReadCloser> input,
                                 bool& codedWhole) const {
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

  // The first stripe is read here: an object of one stripe is coded
  // without any worker (its shards fit their queues); an ended context
  // releases the read by closing the input.
  auto coder = std::make_shared<stripeCoder>(ctx, plugin_, discardData_, *enc);
  detail::fill first, second;
  {
    vorerero::OnDoneRegistration reg = ctx.OnDone([enc] { enc->closeInput(); });
    first = coder->read(0);
    // A stripe read whole may still have been all: the coder sizes a small
    // object's stripe to the object. The next read tells, here too.
    if (!first.eof && !first.err) second = coder->read(1);
  }
  const bool oneStripe = first.eof || first.err || (second.n == 0 && second.eof && !second.err);
  codedWhole = oneStripe || ctx.Done();
  if (codedWhole) {
    if (coder->emit(0, first)) (void)coder->emit(1, second);
    finish(*enc);
    enc->closeInput();
    return shards;
  }

  // The input closer also releases a read that waits when the context ends.
  detail::Go([ctx, enc] {
    (void)enc->done.Recv(ctx);
    enc->closeInput();
  });
  detail::Go([coder, enc, first, second] {
    if (coder->emit(0, first)) coder->run(1, second);
    finish(*enc);
  });
  return shards;
}

}  // namespace tarnel
