// Streaming reconstruction. k shard workers read whole chunks from the shard
// streams; a block tracker collects the chunks of each stripe in a ring of 5
// stripes, rebuilds the missing data chunks as soon as any k chunks of the
// lowest open stripe are there and hands the data on in order. A window of 5
// stripes keeps the workers from running further ahead.
//
// Beyond the plain flow, a reconstruction always ends by itself:
//   - the tracker knows what every worker is doing (holding a stream of some
//     index, seeking a new one, or gone) and stops with ErrTooFewShards as
//     soon as fewer than k streams can still complete the lowest stripe;
//   - a stream that ends before the bytes the range needs is treated as
//     broken and replaced, so no byte the streams did not hold is handed on;
//   - when the tracker stops, it closes the streams the workers hold and
//     every queue operation gives up, so workers end without the context.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "pkg/base/sync.h"
#include "tarnel/internal/pkg/window/window.h"
#include "tarnel/pkg/tarnel/coder.h"
#include "tarnel/pkg/tarnel/errors.h"
#include "tarnel/pkg/tarnel/stream_util.h"
#include "tarnel/pkg/tarnel/worker.h"

namespace tarnel {

using vorerero::Chan;
using vorerero::Context;
using vorerero::Error;

namespace detail {
namespace {

constexpr int64_t kRingStripes = 5;

// What a shard worker tells the block tracker.
enum class event {
  kChunk,      // chunk of stripe seq of shard index
  kFailed,     // the stream failed at stripe seq; the worker seeks another
  kTruncated,  // the stream ended before the bytes of stripe seq
  kGone,       // the worker has ended
};

struct shardChunk {
  event kind = event::kChunk;
  Chunk chunk;
  int64_t index = 0;
  int64_t seq = 0;
  int worker = 0;
};

struct dataChunk {
  Chunk chunk;  // or none
  size_t beg = 0, end = 0;
  Error err;  // ends the data
};

int64_t clampZero(int64_t v) { return v < 0 ? 0 : v; }

}  // namespace

// Everything the workers of one reconstruction share.
struct reconstruction {
  std::shared_ptr<CoderPlugin> plugin;
  ChunkPool* pool = nullptr;  // the plugin's
  std::vector<int64_t> sizes;
  int64_t k = 0, m = 0, firstIndex = 0, c0 = 0, stripe = 0;
  // The range, counted from the first byte of the first delivered stripe.
  int64_t start = 0, end = 0;
  // Stripes that hold bytes of the range.
  int64_t stripes = 0;

  Context ctx = Context::Background();   // the caller's
  Context stop = Context::Background();  // ends with ctx, or when the tracker stops
  vorerero::CancelFunc stopCancel;
  window::Window win{kRingStripes};

  std::shared_ptr<Chan<Shard>> shards;
  Chan<shardChunk> chunks;
  Chan<dataChunk> data;
  std::atomic<int> running{0};

  // The streams the workers read, so that the tracker can end blocked reads
  // when it stops; and the indexes already taken, so that a repeated index
  // cannot fill one stripe twice.
  std::mutex streamsMu;  // guards held, seen, stopped
  std::vector<std::shared_ptr<vorerero::io::ReadCloser>> held;
  std::set<int64_t> seen;
  bool stopped = false;

  reconstruction(size_t chunkQueue, size_t dataQueue) : chunks(chunkQueue), data(dataQueue) {}

  // Bytes a stream must deliver for stripe s: whole chunks, except that with
  // one data chunk the last stripe holds only the range's bytes.
  int64_t required(int64_t index, int64_t s) const {
    if (k > 1) return sizes[index];
    return std::min(c0, end - s * c0);
  }

  // The next usable shard for worker w, or nothing once the queue is closed
  // or the reconstruction stopped.
  std::optional<Shard> take(int w) {
    for (;;) {
      std::optional<Shard> s = shards->Recv(stop);
      if (!s) return std::nullopt;
      bool usable = s->Reader && s->Index >= firstIndex && s->Index < static_cast<int64_t>(sizes.size());
      bool halt = false;
      {
        std::lock_guard lock(streamsMu);
        halt = stopped;
        usable = usable && !halt && seen.insert(s->Index).second;
        if (usable) held[w] = s->Reader;
      }
      if (usable) return s;
      if (s->Reader) (void)s->Reader->Close();  // not needed; closing never fails
      if (halt) return std::nullopt;
    }
  }

  void drop(int w) {
    std::shared_ptr<vorerero::io::ReadCloser> r;
    {
      std::lock_guard lock(streamsMu);
      r = std::move(held[w]);
    }
    if (r) (void)r->Close();
  }

  void closeHeld() {
    std::vector<std::shared_ptr<vorerero::io::ReadCloser>> rs;
    {
      std::lock_guard lock(streamsMu);
      stopped = true;
      rs.swap(held);
      held.resize(rs.size());
    }
    for (auto& r : rs) {
      if (r) (void)r->Close();
    }
  }
};

namespace {

void shardWorker(const std::shared_ptr<reconstruction>& r, int w) {
  auto tell = [&](shardChunk c) {
    c.worker = w;
    return !r->chunks.Send(std::move(c), r->stop);
  };
  bool more = true;
  while (more) {
    std::optional<Shard> s = r->take(w);
    if (!s) break;
    for (int64_t i = 0;; ++i) {
      if (i >= r->stripes) {  // the shard delivered every stripe of the range
        more = false;
        break;
      }
      Chunk chunk = r->pool->Get(s->Index);
      fill got = readFull(*s->Reader, chunk.Buf);
      event kind = event::kChunk;
      if (got.err) {
        kind = event::kFailed;
      } else if (static_cast<int64_t>(got.n) < r->required(s->Index, i)) {
        kind = event::kTruncated;
      }
      Error wait = r->win.WaitFor(i);
      if (wait == window::ErrCanceled) {
        r->pool->Put(std::move(chunk));
        more = false;
        break;
      }
      Chunk told;  // only a chunk the window waits for travels; a failure carries none
      if (!wait && kind == event::kChunk) {
        told = std::move(chunk);
      } else {
        r->pool->Put(std::move(chunk));
      }
      if (!wait || kind != event::kChunk) {
        // A passed stripe's failure is still told, uncounted: the tracker
        // must know that this worker now seeks another stream.
        if (!tell({kind, std::move(told), s->Index, i})) {
          more = false;
          break;
        }
      }
      if (kind != event::kChunk) break;
    }
    r->drop(w);
  }
  r->drop(w);
  (void)tell({event::kGone});  // fails only once the tracker has stopped
  if (r->running.fetch_sub(1) == 1) {
    r->chunks.Close();
    // The last worker closes every shard still offered, until the caller
    // closes the queue.
    while (std::optional<Shard> s = r->shards->Recv()) {
      if (s->Reader) (void)s->Reader->Close();
    }
  }
}

class blockTracker {
 public:
  explicit blockTracker(std::shared_ptr<reconstruction> r)
      : r_(std::move(r)),
        width_(r_->sizes.size()),
        start_(r_->start),
        end_(r_->end),
        ring_(kRingStripes * width_),
        views_(width_),
        holding_(r_->k, -1),
        alive_(r_->k, true) {
    missing_.reserve(width_);
  }

  void run() {
    Error end = loop();
    // Release the workers and their streams first: a slow consumer must not
    // keep them waiting for the last element.
    r_->win.Cancel();
    r_->stopCancel();
    r_->closeHeld();
    for (Chunk& c : ring_) r_->pool->Put(std::move(c));
    sendFinal(end);
    r_->data.Close();
  }

 private:
  Chunk* group(int64_t s) { return ring_.data() + (s % kRingStripes) * width_; }

  int64_t countAvailable(int64_t s) {
    Chunk* g = group(s);
    return std::count_if(g, g + width_, [](const Chunk& c) { return static_cast<bool>(c); });
  }

  // Workers that may still bring a missing chunk of stripe s.
  int64_t potential(int64_t s) {
    Chunk* g = group(s);
    int64_t n = 0;
    for (int64_t w = 0; w < r_->k; ++w) {
      if (alive_[w] && (holding_[w] < 0 || !g[holding_[w]])) ++n;
    }
    return n;
  }

  Error loop() {
    for (;;) {
      if (end_ <= 0) return detail::errEndOfStream;
      // A stream cut short is lost like one that failed: a spare replaces
      // it. Only when every lost stream was cut short is the data itself
      // shorter than the range.
      if (failed_ + ended_ > r_->m) return failed_ == 0 ? vorerero::io::ErrUnexpectedEOF : ErrTooFewShards;
      if (countAvailable(seq_) + potential(seq_) < r_->k) return ErrTooFewShards;

      std::optional<shardChunk> c = r_->chunks.Recv(r_->stop);
      if (!c) return r_->stop.Done() ? ErrOperationCanceled : vorerero::io::ErrUnexpectedEOF;
      switch (c->kind) {
        case event::kGone:
          alive_[c->worker] = false;
          continue;
        case event::kFailed:
          holding_[c->worker] = -1;
          if (c->seq >= seq_) ++failed_;
          continue;
        case event::kTruncated:
          holding_[c->worker] = -1;
          if (c->seq >= seq_) ++ended_;
          continue;
        case event::kChunk:
          break;
      }
      holding_[c->worker] = c->index;
      Chunk& slot = group(c->seq)[c->index];
      if (c->seq < seq_ || slot) {
        r_->pool->Put(std::move(c->chunk));
        continue;
      }
      slot = std::move(c->chunk);
      while (end_ > 0 && countAvailable(seq_) >= r_->k) {
        if (Error e = handOn()) return e;
      }
    }
  }

  // Rebuilds stripe seq_, hands its data on and moves the window.
  Error handOn() {
    Chunk* g = group(seq_);
    if (Error e = blockReconstruct(g)) return e;
    const int64_t c0 = r_->c0;
    for (int64_t j = 0; j < r_->k; ++j) {
      const int64_t beg = start_, end = std::min(c0, end_);
      if (beg >= end) {
        r_->pool->Put(std::move(g[j]));  // outside the range, or empty
      } else if (Error e = r_->data.Send(
                     dataChunk{std::move(g[j]), static_cast<size_t>(beg), static_cast<size_t>(end), {}}, r_->stop)) {
        return ErrOperationCanceled;
      }
      start_ = clampZero(start_ - c0);
      end_ = clampZero(end_ - c0);
    }
    VORERERO_TRY(auto next, r_->win.Move(1));
    seq_ = next;
    return {};
  }

  Error blockReconstruct(Chunk* g) {
    missing_.clear();
    for (int64_t j = 0; j < r_->k; ++j) {
      if (g[j]) continue;
      g[j] = r_->pool->Get(0);
      missing_.push_back(j);
    }
    if (!missing_.empty()) {
      for (size_t i = 0; i < width_; ++i) views_[i] = g[i] ? g[i].Buf : std::span<char>();
      if (Error e = r_->plugin->Reconstruct(views_, missing_)) {
        for (size_t i = 0; i < width_; ++i) r_->pool->Put(std::move(g[i]));
        return e;
      }
    }
    for (size_t i = r_->k; i < width_; ++i) r_->pool->Put(std::move(g[i]));
    return {};
  }

  // The last element. It waits for room while the caller's context lives
  // (a closed reader drains the queue); once the context has ended it goes
  // out only if there is room, and the reader reports the cancellation.
  void sendFinal(const Error& err) {
    if (r_->data.TrySend(dataChunk{{}, 0, 0, err})) return;
    (void)r_->data.Send(dataChunk{{}, 0, 0, err}, r_->ctx);
  }

  std::shared_ptr<reconstruction> r_;
  const size_t width_;
  int64_t start_, end_;  // the rest of the range, from stripe seq_ on
  std::vector<Chunk> ring_;
  std::vector<std::span<char>> views_;
  std::vector<int64_t> missing_;
  std::vector<int64_t> holding_;  // per worker: shard index held, -1 seeking
  std::vector<bool> alive_;
  int64_t failed_ = 0, ended_ = 0, seq_ = 0;  // ended_: streams cut short
};

}  // namespace
}  // namespace detail

vorerero::Result<std::unique_ptr<DataReader>> Coder::Reconstruct(const Context& ctx,
                                                                 std::shared_ptr<Chan<Shard>> shards, int64_t start,
                                                                 int64_t end) const {
  if (start < 0 || end < start) return vorerero::Unexpected(InvalidRangeError({start, end}));
  const std::span<const int64_t> sizes = plugin_->ChunkSizes();
  const int64_t k = K();
  const int64_t width = static_cast<int64_t>(sizes.size());
  auto r = std::make_shared<detail::reconstruction>(2 * width, 3 * k);
  r->plugin = plugin_;
  r->pool = &plugin_->ChunkPool();
  r->sizes.assign(sizes.begin(), sizes.end());
  r->k = k;
  r->m = width - k;
  r->firstIndex = discardData_ ? k : 0;
  r->c0 = sizes[0];
  r->stripe = k * r->c0;
  r->start = start % r->stripe;
  if (__builtin_add_overflow(r->start, end - start, &r->end)) r->end = std::numeric_limits<int64_t>::max();
  r->stripes = r->end / r->stripe + (r->end % r->stripe > 0 ? 1 : 0);
  r->ctx = ctx;
  std::tie(r->stop, r->stopCancel) = Context::WithCancel(ctx);
  r->shards = std::move(shards);
  r->held.resize(k);
  r->running = static_cast<int>(k);

  detail::Go([r] { detail::blockTracker(r).run(); });
  for (int w = 0; w < k; ++w) detail::Go([r, w] { detail::shardWorker(r, w); });
  return std::make_unique<DataReader>(r);
}

DataReader::DataReader(std::shared_ptr<detail::reconstruction> r) : r_(std::move(r)) {}

DataReader::~DataReader() { (void)Close(); }

void DataReader::release() {
  r_->pool->Put(std::move(chunk_));
  cur_.piece = {};
  cur_.pos = 0;
}

vorerero::Result<size_t> DataReader::Read(std::span<char> p) {
  auto n = cur_.read(p, [&] {
    release();
    std::optional<detail::dataChunk> next = r_->data.Recv();
    // Closed without its final element: the context ended while the queue
    // was full.
    if (!next) next = detail::dataChunk{{}, 0, 0, ErrOperationCanceled};
    chunk_ = std::move(next->chunk);
    if (chunk_) cur_.piece = std::span<const char>(chunk_.Buf).subspan(next->beg, next->end - next->beg);
    cur_.err = next->err;
  });
  if (cur_.err && cur_.usedUp()) release();  // the data is done: the chunk goes back now
  return n;
}

Error DataReader::Close() {
  if (closed_) return {};
  closed_ = true;
  // Nothing more is wanted: stop the reconstruction rather than rebuild the
  // rest of the range only to drop it.
  r_->stopCancel();
  release();
  while (std::optional<detail::dataChunk> c = r_->data.Recv()) r_->pool->Put(std::move(c->chunk));
  if (!cur_.err) cur_.err = vorerero::io::ErrClosedPipe;
  return {};
}

}  // namespace tarnel
