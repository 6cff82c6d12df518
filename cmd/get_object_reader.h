// GetObjectReader: what a read through the object layer returns — the
// object's information, the stream of the requested bytes and the clean-ups
// (closing a file, releasing a namespace lock) to run once the reader is
// done with. It closes itself at the end of the stream or on the first
// error, and is closed at the latest when destroyed.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "cmd/http_header.h"
#include "cmd/httprange.h"
#include "cmd/object_info.h"
#include "cmd/object_options.h"
#include "pkg/base/file_range.h"
#include "pkg/base/io.h"

namespace vorerero::cmd {

// "Invalid Decompressed Size": a compressed object without a usable
// actual-size record.
extern const Error errInvalidDecompressedSize;
// A read on a GetObjectReader after its Close.
extern const Error errGetObjectReaderClosed;
// A second call of a plan's one-shot reader factory.
extern const Error errReaderFactoryUsed;
// A stored copy that ends before the length its record gives.
extern const Error errStoredObjectShort;

using CleanupFn = std::function<void()>;

class GetObjectReader final : public io::ReadCloser, public io::FileRangeSource {
 public:
  ~GetObjectReader() override { (void)Close(); }
  GetObjectReader(const GetObjectReader&) = delete;
  GetObjectReader& operator=(const GetObjectReader&) = delete;

  // The object as the client sees it.
  ObjectInfo ObjInfo;

  // Counts what it delivers; any error, the end of the stream included,
  // closes the reader before it is returned. After Close it fails with
  // errGetObjectReaderClosed.
  Result<size_t> Read(std::span<char> buf) override;
  // The first call runs the clean-ups, last added first, once a Read in
  // progress on another thread has returned (interrupt a blocked read
  // through the backend's Context); later or concurrent calls wait for that
  // and do nothing. Always succeeds.
  Error Close() override;
  // The stream's rest as a range of its file when the stream is one (it
  // delivers its bytes unchanged, so its stream's range is its own); the
  // range counts as delivered. None once closed.
  std::optional<io::FileRange> TakeFileRange() override;
  // From here on the stream delivers exactly length bytes: one that ends
  // sooner fails with errStoredObjectShort (it is never a clean early end),
  // bytes past them are not delivered, and a file range taken is length
  // bytes long: none when the stream's own range is shorter (the reads then
  // fail with errStoredObjectShort); a file found shorter than the range
  // fails io::CheckFileRange.
  // REQUIRES: nothing read or taken yet.
  void DeliverExactly(int64_t length);
  // Bytes delivered so far (a taken file range included); may be read from
  // another thread.
  int64_t BytesRead() const { return bytesRead_.load(); }

  // The stream, e.g. to put a counting wrapper around it.
  // REQUIRES: no Read in progress.
  std::shared_ptr<io::Reader> GetReader() const { return pReader_; }
  void SetReader(std::shared_ptr<io::Reader> r) { pReader_ = std::move(r); }

 private:
  friend Result<std::unique_ptr<GetObjectReader>> NewGetObjectReaderFromReader(std::shared_ptr<io::Reader>, ObjectInfo,
                                                                               const CheckCopyPreconditionFn&,
                                                                               std::vector<CleanupFn>);
  GetObjectReader() = default;

  std::mutex mu_;        // held by Read and Close: a clean-up never runs under a Read
  bool closed_ = false;  // guarded by mu_
  std::shared_ptr<io::Reader> pReader_;
  std::vector<CleanupFn> cleanUpFns_;  // guarded by mu_
  std::atomic<int64_t> bytesRead_{0};
};

// Wraps a stream that already delivers the client's bytes. A precondition
// that holds for oi (with an empty stored ETag) runs the clean-ups, last
// first, and fails with PreConditionFailed.
Result<std::unique_ptr<GetObjectReader>> NewGetObjectReaderFromReader(std::shared_ptr<io::Reader> r, ObjectInfo oi,
                                                                      const CheckCopyPreconditionFn& pcfn,
                                                                      std::vector<CleanupFn> cleanupFns);

// Turns the stored bytes a backend read (from the offset, for the length
// NewGetObjectReader gave) into the client's bytes. It receives every
// clean-up (the plan's, then the caller's) and runs them all on failure.
using ReaderFactoryFn = std::function<Result<std::unique_ptr<GetObjectReader>>(
    std::shared_ptr<io::Reader> inputReader, const Header& h, CheckCopyPreconditionFn pcfn,
    std::vector<CleanupFn> cleanupFns)>;

// A one-shot reader factory that owns the plan's clean-ups: called, it hands
// them (after the caller's further ones) to the reader or runs them on
// failure; dropped unused, it runs them. Either way they run exactly once.
class ReaderFactory {
 public:
  ReaderFactory() = default;
  ReaderFactory(ReaderFactoryFn fn, std::vector<CleanupFn> cleanups)
      : fn_(std::move(fn)), cleanups_(std::move(cleanups)) {}
  ReaderFactory(ReaderFactory&& o) noexcept
      : fn_(std::exchange(o.fn_, nullptr)), cleanups_(std::exchange(o.cleanups_, {})) {}
  ReaderFactory& operator=(ReaderFactory&& o) noexcept;
  ~ReaderFactory();

  // The first call builds the reader; a later one (or a call on an empty
  // factory) runs cleanupFns and fails with errReaderFactoryUsed.
  Result<std::unique_ptr<GetObjectReader>> operator()(std::shared_ptr<io::Reader> inputReader, const Header& h,
                                                      CheckCopyPreconditionFn pcfn, std::vector<CleanupFn> cleanupFns);

 private:
  ReaderFactoryFn fn_;
  std::vector<CleanupFn> cleanups_;
};

// Move-only: one plan, one factory call.
struct GetObjectReaderPlan {
  ReaderFactory fn;
  int64_t off = 0;     // first stored byte to read
  int64_t length = 0;  // stored bytes to read
};

// Works out which stored bytes serve rs (nullptr: the whole object) of a
// plain, encrypted or compressed object and returns the factory that
// decodes them. pcfn is not applied here (the factory's is). On error the
// clean-ups run, last first; otherwise the factory owns them.
Result<GetObjectReaderPlan> NewGetObjectReader(const HTTPRangeSpec* rs, const ObjectInfo& oi,
                                               const CheckCopyPreconditionFn& pcfn, std::vector<CleanupFn> cleanUpFns);

struct CompressedOffsets {
  int64_t compressedOffset = 0;  // first stored byte of the part holding offset
  int64_t partSkip = 0;          // decompressed bytes of that part before offset
};
// The stored offset to read from for plaintext `offset` of a compressed
// object, and the decompressed bytes to skip from there.
CompressedOffsets getCompressedOffsets(const ObjectInfo& objectInfo, int64_t offset);

}  // namespace vorerero::cmd
