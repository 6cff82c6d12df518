/*
 * Copies a whole object into the cache region while a client reads it. The client's thread pulls
 * blocks through fillingReader, which writes each one into a pipe; a worker thread runs fill::run,
 * whose cache write reads the other end. The two sides share one fill and signal each other by
 * closing the pipe. The new instance is registered only after the cache write has ended, so a copy
 * that failed is not offered to later reads.
 */
#include "pkg/middleware/read_cache_middleware.h"

#include <atomic>
#include <thread>

#include "cmd/logger/logger.h"
#include "pkg/hash/reader.h"
#include "pkg/middleware/cache_region.h"
#include "pkg/middleware/cache_stats.h"
#include "pkg/wbc/harmless.h"

namespace vorerero::middleware {

namespace {

// Adapts the Postgres registry to the one call a fill needs.
class pgSegments final : public segmentRegistry {
 public:
  explicit pgSegments(objectregistry::PgRegistry reg) : reg_(std::move(reg)) {}
  Error SaveSegmentInstance(const Context& ctx, const objectregistry::SegmentInstance& instance) override {
    return reg_.SaveSegmentInstance(ctx, instance);
  }

 private:
  objectregistry::PgRegistry reg_;
};

// The client's stream: every block read from below is first handed whole to
// the fill. When the fill stops taking bytes it is detached, and the client
// reads on from below alone.
class fillingReader final : public io::Reader {
 public:
  fillingReader(std::unique_ptr<cmd::GetObjectReader> src, std::shared_ptr<io::PipeWriter> fill)
      : src_(std::move(src)), fill_(std::move(fill)) {}

  // The result from below is returned unchanged whatever happens to the fill, so trouble in the
  // cache does not reach the client.
  Result<size_t> Read(std::span<char> buf) override {
    Result<size_t> n = src_->Read(buf);
    if (detached_.load()) return n;
    if (!n) {
      // Passing the error on makes the cache write fail too; a plain close would look like the end
      // and let a truncated copy pass for a whole one.
      detach(n.error());
    } else if (*n == 0) {
      // Zero bytes means the end of the stream, and the empty error tells the cache write that it
      // has everything.
      detach({});
    } else if (Error err = fill_->Write(buf.first(*n)); err) {
      detach(err);
    }
    return n;
  }

  cmd::GetObjectReader& source() { return *src_; }
  // The fill has all it will get: the end, a failure, or its own stop.
  bool detached() const { return detached_.load(); }

 private:
  void detach(const Error& err) {
    detached_.store(true);
    (void)fill_->CloseWithError(err);  // closing a pipe end cannot fail
  }

  std::unique_ptr<cmd::GetObjectReader> src_;
  std::shared_ptr<io::PipeWriter> fill_;
  // Goes from false to true once and is not reset; the close callback reads it as well as Read.
  std::atomic<bool> detached_{false};
};

struct fill {
  std::shared_ptr<cmd::MiddlewareLayer> cache;
  std::shared_ptr<segmentRegistry> registry;
  conf::VirtualBucket vb;
  std::string object;
  std::unique_ptr<io::PipeReader> pipeReader;  // read by the cache write
  std::shared_ptr<io::PipeWriter> pipeWriter;
  std::unique_ptr<hash::Reader> hashed;
  std::shared_ptr<cmd::PutObjReader> upload;
  cmd::ObjectOptions opts;

  void run() {
    const Context ctx = Context::Background();
    Result<cmd::ObjectInfo> stored = cache->PutObject(ctx, vb, object, *upload, opts);
    // Closing the writer from this side lets a client that is still writing find out that the fill
    // has stopped, upon which it detaches.
    const Error werr = stored ? Error() : stored.error();
    (void)pipeWriter->CloseWithError(werr);
    // Success passes this test as well, and so does a harmless error, which is why stored may hold
    // no value further down.
    if (!wbc::IsHarmlessWriteError(werr)) {
      logger::LogIf(ctx, errors::Errorf("failed to write to cache: {}", werr));
      // Whatever the cache layer stored before it failed is not registered
      // and would never be evicted.
      (void)opts.Rollbacks->Rollback();  // always succeeds
      return;
    }
    Error serr = registry->SaveSegmentInstance(ctx, *opts.ActiveSegment);
    if (!serr) return;
    logger::LogIf(ctx, serr);
    cmd::ObjectOptions del{.ActiveSegment = opts.ActiveSegment};
    // Without a registry record nothing would lead eviction to these bytes, so they are removed at
    // once.
    Result<cmd::ObjectInfo> removed = cache->DeleteObject(ctx, {}, stored ? stored->Name : "", del);
    if (!removed) logger::LogIf(ctx, errors::Errorf("failed to delete cache entry: {}", removed.error()));
  }
};

}  // namespace

std::shared_ptr<segmentRegistry> registrySegments(objectregistry::PgRegistry reg) {
  return std::make_shared<pgSegments>(std::move(reg));
}

// A hit is counted before the range is looked at, and with the full stored size: a 10-byte range
// of a cached 200000-byte instance records 200000. A range read from elsewhere is neither counted
// nor filled.
Result<std::unique_ptr<cmd::GetObjectReader>> readCacheMiddleware::GetObjectNInfo(
    const Context& ctx, const conf::VirtualBucket& vb, const std::string& object, const cmd::HTTPRangeSpec* rs,
    const cmd::Header& h, cmd::LockType lockType, const cmd::ObjectOptions& opts) {
  VORERERO_TRY(std::unique_ptr<cmd::GetObjectReader> src,
               Next()->GetObjectNInfo(ctx, vb, object, rs, h, lockType, opts));
  const std::shared_ptr<objectregistry::SegmentInstance>& active = opts.ActiveSegment;
  if (!active || !active->VirtualRegion) return src;
  Result<int64_t> size = active->ActualSize();
  if (!size) return src;
  if (isCacheRegion(*active->VirtualRegion)) {
    RecordCacheHit(*size);
    return src;
  }
  // A range would give only a piece of the object. registryMiddleware sets NoReadCache when it
  // retries after a cached instance failed.
  if (rs || opts.NoReadCache) return src;
  RecordCacheMiss(*size);

  auto f = std::make_shared<fill>();
  f->cache = cache_;
  f->registry = registry_;
  f->vb = vb;
  f->object = object;
  io::PipeEnds pipe = io::NewPipe();
  f->pipeReader = std::move(pipe.reader);
  f->pipeWriter = std::move(pipe.writer);
  Result<std::unique_ptr<hash::Reader>> hashed = hash::Reader::New(*f->pipeReader, *size, "", "", *size);
  // No reader has reached the client yet, so the source has to be closed here.
  if (!hashed) {
    (void)src->Close();
    return Unexpected(hashed.error());
  }
  f->hashed = std::move(*hashed);
  std::shared_ptr<hash::Reader> hashedView(f, f->hashed.get());
  f->upload = std::make_shared<cmd::PutObjReader>(cmd::NewPutObjReader(hashedView, nullptr, ""));
  auto instance = std::make_shared<objectregistry::SegmentInstance>();
  instance->ID = UUID::NewRandom().String();
  instance->SegmentID = active->SegmentID;
  instance->Segment = active->Segment;
  instance->VirtualRegionID = cacheRegion_.ID;
  // The stored bytes are copied as they lie, so the new instance needs the same encryption record
  // to be readable.
  instance->Config.Encryption = active->Config.Encryption;
  // run calls Rollbacks without a null check, so it has to be set.
  f->opts = cmd::ObjectOptions{.ActiveSegment = instance, .Rollbacks = std::make_shared<cmd::Rollbacker>()};

  // Copied out first, because the next line moves src away.
  cmd::ObjectInfo info = src->ObjInfo;
  auto client = std::make_shared<fillingReader>(std::move(src), f->pipeWriter);
  // The worker reads f without a lock, so it starts only once f is completely set up.
  std::thread([f] { f->run(); }).detach();
  // Closing the client's stream before the end ends the fill with it; after
  // the end the fill drains the pipe on its own.
  return cmd::NewGetObjectReaderFromReader(client, std::move(info), nullptr, {[f, client] {
                                             if (!client->detached()) (void)f->pipeReader->Close();
                                             (void)client->source().Close();
                                           }});
}

}  // namespace vorerero::middleware
