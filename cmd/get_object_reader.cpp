#include "cmd/get_object_reader.h"

#include "cmd/crypto/metadata.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/object_decryption.h"
#include "cmd/snappy_frame_reader.h"
#include "pkg/ioutil/skip_reader.h"

namespace vorerero::cmd {

const Error errInvalidDecompressedSize = errors::New("Invalid Decompressed Size");
const Error errGetObjectReaderClosed = errors::New("read on a closed object reader");
const Error errReaderFactoryUsed = errors::New("object reader factory already used");
const Error errStoredObjectShort = errors::New("the stored object is shorter than its recorded size");

namespace {

void runCleanups(std::vector<CleanupFn>& fns) {
  for (auto it = fns.rbegin(); it != fns.rend(); ++it) {
    if (*it) (*it)();
  }
}

// A chain of stream stages over one input, each reading the one before it;
// it owns them all and reads from the last (and takes its file range).
class pipelineReader final : public io::Reader, public io::FileRangeSource {
 public:
  explicit pipelineReader(std::shared_ptr<io::Reader> input) : input_(std::move(input)) {}
  // Later stages read earlier ones: destroy them last first.
  ~pipelineReader() override {
    while (!stages_.empty()) stages_.pop_back();
  }

  io::Reader& last() { return stages_.empty() ? *input_ : *stages_.back(); }
  void add(std::unique_ptr<io::Reader> stage) { stages_.push_back(std::move(stage)); }

  Result<size_t> Read(std::span<char> buf) override { return last().Read(buf); }
  std::optional<io::FileRange> TakeFileRange() override { return io::TakeFileRange(last()); }

 private:
  std::shared_ptr<io::Reader> input_;
  std::vector<std::unique_ptr<io::Reader>> stages_;
};

// Delivers exactly `length` bytes of its source: the reply's Content-Length
// is already sent, so a stored stream that ends sooner is a failure (short),
// not an early end. A file range taken through it is cut to the rest it
// owes; one that is shorter is not handed out (it would never be lengthened
// past what its source vouches for: the bytes after it are not the object's),
// and the next read fails as short, before anything is sent.
class cutReader final : public io::Reader, public io::FileRangeSource {
 public:
  cutReader(io::Reader& src, int64_t length) : src_(src), left_(length), short_(io::ErrUnexpectedEOF) {}
  // Once the length is delivered, the next read still reads the source
  // once, so that its end reaches the stages below (a read-cache fill learns
  // there that it has every byte, a verifying stream checks its digest);
  // what fails there fails the read.
  cutReader(io::Reader& src, int64_t length, Error shortErr, bool readsEnd)
      : src_(src), left_(length), short_(std::move(shortErr)), readsEnd_(readsEnd) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return size_t{0};
    if (shortTaken_) return Unexpected(short_);
    if (left_ <= 0) {
      if (!std::exchange(readsEnd_, false)) return size_t{0};
      VORERERO_TRY(size_t past, src_.Read(buf));
      (void)past;  // a stream longer than its record is cut
      return size_t{0};
    }
    if (static_cast<int64_t>(buf.size()) > left_) buf = buf.first(static_cast<size_t>(left_));
    auto n = src_.Read(buf);
    if (!n) return n;
    if (*n == 0) return Unexpected(short_);
    left_ -= static_cast<int64_t>(*n);
    return n;
  }
  std::optional<io::FileRange> TakeFileRange() override {
    std::optional<io::FileRange> r = io::TakeFileRange(src_);
    if (!r) return r;
    readsEnd_ = false;  // the source counts as read to its end
    if (r->Length < left_) {
      shortTaken_ = true;
      return std::nullopt;
    }
    r->Length = std::exchange(left_, 0);
    return r;
  }

 private:
  io::Reader& src_;
  int64_t left_;
  Error short_;
  bool readsEnd_ = false;
  bool shortTaken_ = false;  // the source's range was taken and found short
};

// Skips `skip` leading bytes of the pipeline's output, then delivers
// exactly `length` bytes.
void skipAndCut(pipelineReader& p, int64_t skip, int64_t length) {
  if (skip > 0) p.add(std::make_unique<ioutil::SkipReader>(p.last(), skip));
  p.add(std::make_unique<cutReader>(p.last(), length));
}

// A precondition that holds ends the read; the caller then owns nothing.
Error checkPrecondition(const CheckCopyPreconditionFn& pcfn, const ObjectInfo& oi, const std::string& encETag,
                        std::vector<CleanupFn>& cleanups) {
  if (pcfn && pcfn(oi, encETag)) {
    runCleanups(cleanups);
    return PreConditionFailed{};
  }
  return {};
}

}  // namespace

Result<size_t> GetObjectReader::Read(std::span<char> buf) {
  Result<size_t> n;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Unexpected(errGetObjectReaderClosed);
    n = pReader_->Read(buf);
  }
  if (n) bytesRead_.fetch_add(static_cast<int64_t>(*n));
  if (!n || (*n == 0 && !buf.empty())) (void)Close();  // the read's own outcome is what the caller needs
  return n;
}

std::optional<io::FileRange> GetObjectReader::TakeFileRange() {
  std::optional<io::FileRange> r;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !pReader_) return std::nullopt;
    r = io::TakeFileRange(*pReader_);
  }
  // Counted before the send: a region's bytes received are those it was
  // asked for, as a read's are counted when read, not when sent on.
  if (r && r->Length > 0) bytesRead_.fetch_add(r->Length);
  return r;
}

void GetObjectReader::DeliverExactly(int64_t length) {
  std::lock_guard lock(mu_);
  if (closed_ || !pReader_) return;
  auto p = std::make_shared<pipelineReader>(std::move(pReader_));
  p->add(std::make_unique<cutReader>(p->last(), length, errStoredObjectShort, true));
  pReader_ = std::move(p);
}

Error GetObjectReader::Close() {
  std::lock_guard lock(mu_);
  if (!closed_) {
    closed_ = true;
    runCleanups(cleanUpFns_);
  }
  return {};
}

ReaderFactory& ReaderFactory::operator=(ReaderFactory&& o) noexcept {
  if (this != &o) {
    runCleanups(cleanups_);
    fn_ = std::exchange(o.fn_, nullptr);
    cleanups_ = std::exchange(o.cleanups_, {});
  }
  return *this;
}

ReaderFactory::~ReaderFactory() { runCleanups(cleanups_); }

Result<std::unique_ptr<GetObjectReader>> ReaderFactory::operator()(std::shared_ptr<io::Reader> inputReader,
                                                                   const Header& h, CheckCopyPreconditionFn pcfn,
                                                                   std::vector<CleanupFn> cleanupFns) {
  ReaderFactoryFn fn = std::exchange(fn_, nullptr);
  std::vector<CleanupFn> all = std::exchange(cleanups_, {});
  all.insert(all.end(), std::make_move_iterator(cleanupFns.begin()), std::make_move_iterator(cleanupFns.end()));
  if (!fn) {
    runCleanups(all);
    return Unexpected(errReaderFactoryUsed);
  }
  return fn(std::move(inputReader), h, std::move(pcfn), std::move(all));
}

Result<std::unique_ptr<GetObjectReader>> NewGetObjectReaderFromReader(std::shared_ptr<io::Reader> r, ObjectInfo oi,
                                                                      const CheckCopyPreconditionFn& pcfn,
                                                                      std::vector<CleanupFn> cleanupFns) {
  if (Error err = checkPrecondition(pcfn, oi, "", cleanupFns); err) return Unexpected(err);
  std::unique_ptr<GetObjectReader> g(new GetObjectReader());
  g->ObjInfo = std::move(oi);
  g->pReader_ = std::move(r);
  g->cleanUpFns_ = std::move(cleanupFns);
  return g;
}

CompressedOffsets getCompressedOffsets(const ObjectInfo& objectInfo, int64_t offset) {
  int64_t compressedOffset = 0;
  int64_t cumulativeActualSize = 0;
  for (const auto& part : objectInfo.Parts) {
    if (offset < cumulativeActualSize + part.ActualSize) {
      return {.compressedOffset = compressedOffset, .partSkip = offset - cumulativeActualSize};
    }
    cumulativeActualSize += part.ActualSize;
    compressedOffset += part.Size;
  }
  return {.compressedOffset = compressedOffset, .partSkip = offset};
}

namespace {

Result<GetObjectReaderPlan> encryptedPlan(const HTTPRangeSpec* rs, const std::shared_ptr<const ObjectInfo>& oi,
                                          std::vector<CleanupFn>& cleanUpFns) {
  VORERERO_TRY(auto dr, oi->GetDecryptedRange(rs));
  VORERERO_TRY(auto decSize, oi->DecryptedSize());
  VORERERO_TRY(auto decLength, GetLength(rs, decSize));

  DecryptedRange r = dr;
  int64_t length = decLength;
  ReaderFactoryFn fn = [oi, r, length](std::shared_ptr<io::Reader> inputReader, const Header& h,
                                       const CheckCopyPreconditionFn& pcfn,
                                       std::vector<CleanupFn> all) -> Result<std::unique_ptr<GetObjectReader>> {
    bool copySource = !HeaderGet(h, "X-Amz-Copy-Source-Server-Side-Encryption-Customer-Algorithm").empty();
    auto p = std::make_shared<pipelineReader>(std::move(inputReader));
    auto decReader =
        DecryptBlocksRequestR(p->last(), h, r.EncOff, r.EncLength, r.SeqNumber, r.PartStart, *oi, copySource);
    if (!decReader) {
      runCleanups(all);
      return Unexpected(decReader.error());
    }
    p->add(std::move(*decReader));

    ObjectInfo info = *oi;
    std::string encETag = info.ETag;
    auto etag = getDecryptedETag(h, info, copySource);
    if (!etag) {
      runCleanups(all);
      return Unexpected(etag.error());
    }
    info.ETag = std::move(*etag);
    if (Error err = checkPrecondition(pcfn, info, encETag, all); err) return Unexpected(err);

    // Size stays the stored size; only the ETag is the client's.
    skipAndCut(*p, r.SkipLen, length);
    return NewGetObjectReaderFromReader(std::move(p), std::move(info), nullptr, std::move(all));
  };
  return GetObjectReaderPlan{
      .fn = ReaderFactory(std::move(fn), std::move(cleanUpFns)), .off = r.EncOff, .length = r.EncLength};
}

Result<GetObjectReaderPlan> compressedPlan(const HTTPRangeSpec* rs, const std::shared_ptr<const ObjectInfo>& oi,
                                           std::vector<CleanupFn>& cleanUpFns) {
  int64_t actualSize = oi->GetActualSize();
  if (actualSize < 0) return Unexpected(errInvalidDecompressedSize);

  int64_t off = 0;
  int64_t length = oi->Size;
  int64_t decOff = 0;
  int64_t decLength = actualSize;
  if (rs != nullptr) {
    VORERERO_TRY(auto ol, rs->GetOffsetLength(actualSize));
    CompressedOffsets co = getCompressedOffsets(*oi, ol.Offset);
    off = co.compressedOffset;
    decOff = co.partSkip;
    length = oi->Size - off;
    decLength = ol.Length;
    if (decLength < 0) decLength = actualSize - decOff;
    if (decOff > actualSize || decOff + decLength > actualSize) return Unexpected(errInvalidRange);
  }

  ReaderFactoryFn fn = [oi, decOff, decLength](std::shared_ptr<io::Reader> inputReader, const Header& /*h*/,
                                               const CheckCopyPreconditionFn& pcfn,
                                               std::vector<CleanupFn> all) -> Result<std::unique_ptr<GetObjectReader>> {
    if (Error err = checkPrecondition(pcfn, *oi, "", all); err) return Unexpected(err);
    auto p = std::make_shared<pipelineReader>(std::move(inputReader));
    p->add(std::make_unique<SnappyFrameReader>(p->last()));
    skipAndCut(*p, decOff, decLength);
    ObjectInfo info = *oi;
    info.Size = decLength;
    return NewGetObjectReaderFromReader(std::move(p), std::move(info), nullptr, std::move(all));
  };
  return GetObjectReaderPlan{.fn = ReaderFactory(std::move(fn), std::move(cleanUpFns)), .off = off, .length = length};
}

Result<GetObjectReaderPlan> plainPlan(const HTTPRangeSpec* rs, const std::shared_ptr<const ObjectInfo>& oi,
                                      std::vector<CleanupFn>& cleanUpFns) {
  VORERERO_TRY(auto ol, GetOffsetLength(rs, oi->Size));
  ReaderFactoryFn fn = [oi](std::shared_ptr<io::Reader> inputReader, const Header& /*h*/,
                            const CheckCopyPreconditionFn& pcfn,
                            std::vector<CleanupFn> all) -> Result<std::unique_ptr<GetObjectReader>> {
    if (Error err = checkPrecondition(pcfn, *oi, "", all); err) return Unexpected(err);
    return NewGetObjectReaderFromReader(std::move(inputReader), *oi, nullptr, std::move(all));
  };
  return GetObjectReaderPlan{
      .fn = ReaderFactory(std::move(fn), std::move(cleanUpFns)), .off = ol.Offset, .length = ol.Length};
}

}  // namespace

Result<GetObjectReaderPlan> NewGetObjectReader(const HTTPRangeSpec* rs, const ObjectInfo& oi,
                                               const CheckCopyPreconditionFn& /*pcfn*/,
                                               std::vector<CleanupFn> cleanUpFns) {
  // A plan moves the clean-ups into its factory; a failing one leaves them
  // here to run.
  auto shared = std::make_shared<const ObjectInfo>(oi);
  Result<GetObjectReaderPlan> plan;
  if (crypto::IsEncrypted(oi.UserDefined)) {
    plan = encryptedPlan(rs, shared, cleanUpFns);
  } else if (oi.IsCompressed()) {
    plan = compressedPlan(rs, shared, cleanUpFns);
  } else {
    plan = plainPlan(rs, shared, cleanUpFns);
  }
  if (!plan) runCleanups(cleanUpFns);
  return plan;
}

}  // namespace vorerero::cmd
