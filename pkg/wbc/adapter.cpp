/*
 * Turns object-layer calls into reads, writes and removals of cluster objects. Objects, parts and
 * completions all go through write(), which registers the new key's removal before it judges the
 * result. Reads translate the HTTP range, fetch a first block and then hand out a reader that
 * carries its own clean-up. A completion streams the stored parts, in number order, through an MD5
 * tee into one more write(), and leaves the parts in place until that write has succeeded. The
 * wrapper readers in the unnamed namespace decide who closes a stream and which error the caller
 * sees.
 */
#include "pkg/wbc/adapter.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "cmd/errors/object_api_errors.h"
#include "cmd/logger/logger.h"
#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "pkg/base/unavailable.h"
#include "pkg/ioutil/filter_error_reader.h"
#include "pkg/ioutil/generator_reader.h"
#include "pkg/wbc/harmless.h"

namespace vorerero::wbc {

namespace {

// Returned by clusterRange: without the stored size, "the last 7 bytes" has no absolute start to
// send to the cluster.
const Error errSuffixWithoutSize = errors::New("a suffix range needs the stored size of the instance read");

}  // namespace

// Stands outside the unnamed namespaces because the header declares it extern for callers to
// compare against.
const Error ErrUnknownSize = errors::New("the cache stores only uploads of known size");

namespace {

// The caller's stream, which the cluster's Write must not close. It keeps
// the stream's first failure: an upload refused for its own bytes (digest,
// size, chunk signature) is reported as that, not as the nodes' failure
// that follows from it.
class nonClosingReader final : public io::ReadCloser {
 public:
  // The client takes ownership of this reader, so write() keeps its own share of failure to look
  // at after the call. The wrapped stream is held by reference and must outlive the reader.
  explicit nonClosingReader(io::Reader& r, std::shared_ptr<Error> failure) : r_(r), failure_(std::move(failure)) {}
  Result<size_t> Read(std::span<char> buf) override {
    Result<size_t> n = r_.Read(buf);
    if (!n) {
      std::lock_guard lock(mu_);
      // Later errors don't replace the first, which is the cause the caller should hear about.
      if (!*failure_) *failure_ = n.error();
    }
    return n;
  }
  Error Close() override { return {}; }

 private:
  io::Reader& r_;
  std::mutex mu_;  // guards *failure_ against a reader on another thread
  std::shared_ptr<Error> failure_;
};

// Reads ahead one block at construction, so that a read whose first block
// fails fails before the reader is handed out.
class peekedReader final : public io::Reader {
 public:
  explicit peekedReader(std::unique_ptr<io::ReadCloser> inner) : inner_(std::move(inner)) {}

  // Call once, before the first Read: another call would overwrite buffered bytes. One inner Read
  // fills at most 4096 bytes and may bring fewer; zero bytes is a success, as for an empty object.
  Error Peek() {
    VORERERO_TRY(size_t n, inner_->Read(buf_));
    end_ = n;
    return {};
  }

  // Buffered bytes go out first and are not topped up from the inner reader in the same call, so a
  // count may be short. With 4096 bytes buffered and 3000-byte calls, the reads give 3000, then
  // 1096, then whatever inner_ returns.
  Result<size_t> Read(std::span<char> buf) override {
    if (pos_ < end_) {
      const size_t n = std::min(buf.size(), end_ - pos_);
      std::copy_n(buf_.data() + pos_, n, buf.data());
      pos_ += n;
      return n;
    }
    return inner_->Read(buf);
  }

  // Lets the owner close the stream, since this class has no Close of its own.
  io::ReadCloser& inner() { return *inner_; }

 private:
  std::unique_ptr<io::ReadCloser> inner_;
  std::array<char, 4096> buf_{};
  size_t pos_ = 0;
  size_t end_ = 0;
};

// One part of a completion's stream: the cluster's reader with its
// harmless errors dropped.
class partReader final : public io::Reader {
 public:
  explicit partReader(std::unique_ptr<io::ReadCloser> inner)
      : inner_(std::move(inner)),
        filtered_(*inner_, [](const Error& err) { return IsHarmlessReadError(err) ? Error() : err; }) {}
  // Runs while both members still exist, so the stream is closed before it is destroyed.
  ~partReader() override { (void)inner_->Close(); }
  Result<size_t> Read(std::span<char> buf) override { return filtered_.Read(buf); }

 private:
  // Must stay declared before filtered_, which is built from *inner_; members are initialised in
  // declaration order.
  std::unique_ptr<io::ReadCloser> inner_;
  ioutil::filterErrorReader filtered_;
};

// What a completion needs of a part: the key to read and remove it by, the number to sort by, and
// the ETag text to name it in a PartTooSmall.
struct cachePartInfo {
  int64_t number = 0;
  std::string eTag;
  UUID cacheKey;
  int64_t size = 0;  // the stored part's size
};

// HTTP ranges include their last byte, cluster ranges exclude it, and -1 leaves the end open. So
// 10-19 becomes {10, 20}, and a missing spec {0, -1}. A suffix has a negative Start: -7 of 100000
// bytes gives {99993, -1}, and -200000 is clamped to 0, the whole object.
Result<tarnel::Range> clusterRange(const cmd::HTTPRangeSpec* rs, const cmd::ObjectOptions& opts) {
  if (!rs) return tarnel::Range{0, -1};
  if (rs->IsSuffixLength) {
    if (!opts.ActiveSegment) return Unexpected(errSuffixWithoutSize);
    // A size that can't be determined fails the read here, because the start depends on it.
    VORERERO_TRY(int64_t size, opts.ActiveSegment->ActualSize());
    return tarnel::Range{std::max<int64_t>(0, size + rs->Start), -1};
  }
  return tarnel::Range{rs->Start, rs->End < 0 ? -1 : rs->End + 1};
}

// The first node's PartTooSmall of a failed assembly, else err.
Error assemblyError(const Error& err) {
  if (const auto* nodes = errors::As<tarnel::cache::NodesError>(err)) {
    for (const Error& e : nodes->Errors) {
      // A node that did not fail has an empty entry, hence the test of e before its type is
      // examined.
      if (e && errors::As<cmd::PartTooSmall>(e)) return e;
    }
  }
  return err;
}

// A write the cluster could not store as the S3 layer answers it: a full
// cluster is storage full (507), too few nodes a service unavailable for now
// (503; both a client retries, the nodes' errors go to the log); anything
// else as it is.
Error writeFailure(const Context& ctx, const Error& err) {
  // Tested first and returned first, so an error that matches both conditions is answered as
  // storage full.
  const bool full = errors::Is(err, tarnel::cache::ErrNodesFull);
  if (!full && !errors::Is(err, tarnel::cache::ErrTooFewNodes)) return err;
  logger::LogIf(ctx, err);
  if (full) return cmd::StorageFull{};
  return errors::Wrap(ErrUnavailable, "too few cache nodes stored the object");
}

}  // namespace

Result<std::string> TarnelAdapter::write(const Context& ctx, io::Reader& data, int64_t size,
                                         cmd::Rollbacker* rollbacks) const {
  // The coder lays out the shards by the size before the first byte.
  if (size < 0) return Unexpected(ErrUnknownSize);
  auto [cctx, cancel] = Context::WithCancel(ctx);
  auto failure = std::make_shared<Error>();
  tarnel::cache::KeyResult kr = Client->Write(cctx, std::make_unique<nonClosingReader>(data, failure), size);
  cancel();
  // Comes before the error check because a failed write can still return a key, and what was
  // stored under it has to go too. The removal holds its own share of the client and uses a
  // background context, so it still works after the request's context is cancelled.
  if (!kr.Key.IsNil() && rollbacks) {
    rollbacks->Add([client = Client, key = kr.Key]() -> Error { return client->Remove(Context::Background(), key); });
  }
  // The harmless test comes first, so a degraded write succeeds. Otherwise the stream's own
  // failure takes precedence, and only without one is the cluster's error translated.
  if (!IsHarmlessWriteError(kr.Err)) return Unexpected(*failure ? *failure : writeFailure(ctx, kr.Err));
  return kr.Key.String();
}

Result<std::unique_ptr<cmd::GetObjectReader>> TarnelAdapter::GetObjectNInfo(const Context& ctx, const std::string&,
                                                                            const std::string& object,
                                                                            const cmd::HTTPRangeSpec* rs,
                                                                            const cmd::Header&, cmd::LockType,
                                                                            const cmd::ObjectOptions& opts) {
  VORERERO_TRY(UUID key, UUID::Parse(object));
  VORERERO_TRY(tarnel::Range r, clusterRange(rs, opts));
  auto [cctx, cancel] = Context::WithCancel(ctx);
  // The size lets an object of one stripe be read whole, without workers.
  int64_t size = -1;
  // Unlike in clusterRange, a size that can't be determined is no failure here: -1 only gives up
  // the shortcut.
  if (opts.ActiveSegment) size = opts.ActiveSegment->ActualSize().value_or(-1);
  Result<tarnel::cache::ReadResult> read = Client->Read(cctx, key, r, size);
  if (!read) {
    cancel();
    return Unexpected(read.error());
  }
  // Shared, because both the returned reader and its clean-up need it.
  auto peeked = std::make_shared<peekedReader>(std::move(read->Reader));
  // No clean-up is registered yet on this path, so the stream is closed and the context cancelled
  // by hand.
  if (Error err = peeked->Peek(); err) {
    (void)peeked->inner().Close();
    cancel();
    return Unexpected(err);
  }
  // The context must stay live while the caller reads, so cancel is not called here but travels
  // with the reader, to run after the stream is closed.
  return cmd::NewGetObjectReaderFromReader(peeked, cmd::ObjectInfo{}, nullptr, {[peeked, cancel] {
                                             (void)peeked->inner().Close();
                                             cancel();
                                           }});
}

Result<cmd::ObjectInfo> TarnelAdapter::PutObject(const Context& ctx, const std::string&, const std::string&,
                                                 cmd::PutObjReader& data, const cmd::ObjectOptions& opts) {
  VORERERO_TRY(std::string key, write(ctx, data, data.Size(), opts.Rollbacks.get()));
  cmd::ObjectInfo oi;
  oi.Name = std::move(key);
  return oi;
}

Result<cmd::ObjectInfo> TarnelAdapter::DeleteObject(const Context& ctx, const std::string&, const std::string& object,
                                                    const cmd::ObjectOptions&) {
  VORERERO_TRY(UUID key, UUID::Parse(object));
  auto [cctx, cancel] = Context::WithCancel(ctx);
  Error err = Client->Remove(cctx, key);
  cancel();
  // Success counts as harmless too, so this one test also lets through keys that some or all nodes
  // answered they don't hold.
  if (!IsHarmlessRemoveError(err)) return Unexpected(err);
  return cmd::ObjectInfo{};
}

// Nothing is opened in the cluster: parts are independent objects, and the caller passes their
// list to the completion or abort.
Result<std::string> TarnelAdapter::NewMultipartUpload(const Context&, const std::string&, const std::string& object,
                                                      const cmd::ObjectOptions&) {
  return object;
}

Result<cmd::PartInfo> TarnelAdapter::PutObjectPart(const Context& ctx, const std::string&, const std::string&,
                                                   const std::string&, int64_t partID, cmd::PutObjReader& data,
                                                   const cmd::ObjectOptions& opts) {
  VORERERO_TRY(std::string key, write(ctx, data, data.Size(), opts.Rollbacks.get()));
  // ETag carries the cluster key, not a digest; completion and abort parse it back into a UUID.
  // Size can't be negative here, as write() would have refused it.
  return cmd::PartInfo{
      .PartNumber = partID, .LastModified = {}, .ETag = std::move(key), .Size = data.Size(), .ActualSize = 0};
}

Result<cmd::ObjectInfo> TarnelAdapter::CompleteMultipartUpload(const Context& ctx, const std::string&,
                                                               const std::string&, const std::string&,
                                                               const std::vector<cmd::CompletePart>& parts,
                                                               const cmd::ObjectOptions& opts) {
  std::vector<cachePartInfo> infos;
  int64_t total = 0;
  // Every part is checked before the first read or write, so a bad key or unknown size leaves the
  // cluster untouched. The sum is the exact length promised to write(): parts of 5000000, 5000000
  // and 15 bytes give 10000015.
  for (const cmd::CompletePart& p : parts) {
    VORERERO_TRY(UUID key, UUID::Parse(p.ETag));
    if (p.UpstreamSize < 0) return Unexpected(ErrUnknownSize);
    infos.push_back({.number = p.PartNumber, .eTag = p.ETag, .cacheKey = key, .size = p.UpstreamSize});
    total += p.UpstreamSize;
  }
  // Parts may be listed in any order; those with equal numbers keep the order of the request.
  std::stable_sort(infos.begin(), infos.end(),
                   [](const cachePartInfo& a, const cachePartInfo& b) { return a.number < b.number; });

  auto [cctx, cancel] = Context::WithCancel(ctx);
  size_t next = 0;
  // Opens one part per call, so parts are not all open at once; a null reader ends the stream. It
  // borrows infos and next, which live until write() has returned.
  ioutil::generatorReader assembled([&, cctx = cctx]() -> Result<std::unique_ptr<io::Reader>> {
    if (next == infos.size()) return std::unique_ptr<io::Reader>();
    const cachePartInfo& part = infos[next++];
    VORERERO_TRY(tarnel::cache::ReadResult read, Client->Read(cctx, part.cacheKey, tarnel::Range{0, -1}));
    // next has already moved on, so it is below the count only while another part follows. Of
    // three parts, it is 1 and 2 for the first two, which are checked, and 3 for the last, which
    // may be any size.
    if (next < infos.size() && read.Count < kMinPartSize) {
      (void)read.Reader->Close();
      return Unexpected(
          Error(cmd::PartTooSmall{.PartSize = read.Count, .PartNumber = part.number, .PartETag = part.eTag}));
    }
    return std::unique_ptr<io::Reader>(std::make_unique<partReader>(std::move(read.Reader)));
  });
  digest::Hasher md5(digest::Algorithm::kMD5);
  // The digest is taken from the bytes as write() pulls them, so the content is read once and
  // Sum() is complete only after the write.
  io::TeeReader hashed(assembled, md5);
  Result<std::string> key = write(cctx, hashed, total, opts.Rollbacks.get());
  // Not earlier: the part readers opened during the write use this context.
  cancel();
  if (!key) return Unexpected(assemblyError(key.error()));
  // The parts go once the assembled object is recorded: until then a failed
  // completion can be completed again from them.
  auto removeParts = [client = Client, ctx, infos]() -> Error {
    // May run after this call has returned, hence the copies of client, ctx and infos. A part that
    // can't be removed doesn't stop the loop, and the result is empty either way, so a failed
    // removal doesn't turn a recorded completion into an error.
    for (const cachePartInfo& part : infos) {
      if (Error err = client->Remove(Context::Background(), part.cacheKey); err) {
        logger::LogIf(ctx, errors::Errorf("failed to remove part {} of an assembled object from wbc: {}",
                                          part.cacheKey.String(), err));
      }
    }
    return {};
  };
  if (opts.AfterCommit) {
    opts.AfterCommit->Add(std::move(removeParts));
  } else {
    (void)removeParts();  // failures are logged only
  }
  cmd::ObjectInfo oi;
  oi.Name = std::move(*key);
  oi.Size = total;
  oi.ETag = encoding::HexEncode(md5.Sum());
  return oi;
}

Error TarnelAdapter::AbortMultipartUpload(const Context& ctx, const std::string&, const std::string& object,
                                          const std::string&, const std::vector<cmd::CompletePart>& parts) {
  auto [cctx, cancel] = Context::WithCancel(ctx);
  for (const cmd::CompletePart& p : parts) {
    // A malformed ETag ends the abort with an error: parts listed before it have been tried, later
    // ones have not. A failed removal, by contrast, is logged and the loop goes on.
    Result<UUID> key = UUID::Parse(p.ETag);
    if (!key) {
      cancel();
      return key.error();
    }
    if (Error err = Client->Remove(cctx, *key); err) {
      logger::LogIf(ctx, errors::Errorf("failed to remove part \"{}\" (\"{}\"/{}) from wbc: {}", key->String(), object,
                                        p.PartNumber, err));
    }
  }
  cancel();
  return {};
}

// The client is shared with others and is left running.
Error TarnelAdapter::Shutdown(const Context&) { return {}; }

cmd::StorageInfo TarnelAdapter::StorageInfo(const Context&) { return {}; }

// Buckets don't exist in the cluster, so there is nothing to delete and the call succeeds;
// creating or querying one answers NotImplemented.
Error TarnelAdapter::DeleteBucket(const Context&, const std::string&) { return {}; }

Error TarnelAdapter::MakeBucketWithLocation(const Context&, const std::string&, const std::string&) {
  return cmd::NotImplemented{};
}

Error TarnelAdapter::HeadBucket(const Context&, const std::string&) { return cmd::NotImplemented{}; }

// Reads are served by GetObjectNInfo only.
Error TarnelAdapter::GetObject(const Context&, const std::string&, const std::string&, int64_t, int64_t, io::Writer&,
                               const std::string&, const cmd::ObjectOptions&) {
  return cmd::NotImplemented{};
}

Result<cmd::BucketInfo> TarnelAdapter::GetBucketInfo(const Context&, const std::string&) {
  return Unexpected(Error(cmd::NotImplemented{}));
}

Result<std::vector<cmd::BucketInfo>> TarnelAdapter::ListBuckets(const Context&) {
  return Unexpected(Error(cmd::NotImplemented{}));
}

Result<cmd::ListObjectsInfo> TarnelAdapter::ListObjects(const Context&, const std::string&, const std::string&,
                                                        const std::string&, const std::string&, int64_t) {
  return Unexpected(Error(cmd::NotImplemented{}));
}

// The adapter keeps no metadata to answer from.
Result<cmd::ObjectInfo> TarnelAdapter::GetObjectInfo(const Context&, const std::string&, const std::string&,
                                                     const cmd::ObjectOptions&) {
  return Unexpected(Error(cmd::NotImplemented{}));
}

}  // namespace vorerero::wbc
