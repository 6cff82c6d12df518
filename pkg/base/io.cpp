/*
 * Moves bytes between readers and writers, with adapters that limit, chain or duplicate a stream,
 * and a pipe. A Read that returns 0 for a non-empty buffer means the end, and the copy loops rest
 * on that. The pipe stores no bytes: Write lends its span to the readers and blocks until they
 * have taken it or an end closes, so the two ends need separate threads.
 */
#include "pkg/base/io.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace vorerero::io {

const Error ErrUnexpectedEOF = errors::New("unexpected EOF");
const Error ErrClosedPipe = errors::New("io: read/write on closed pipe");

namespace {
constexpr size_t kCopyBuffer = size_t{64} * 1024;
}

Result<int64_t> Copy(Writer& dst, Reader& src) {
  std::vector<char> buf(kCopyBuffer);
  int64_t total = 0;
  for (;;) {
    VORERERO_TRY(auto n, src.Read(buf));
    if (n == 0) return total;
    if (Error e = dst.Write(std::span<const char>(buf.data(), n))) return Unexpected(e);
    total += static_cast<int64_t>(n);
  }
}

Result<int64_t> CopyN(Writer& dst, Reader& src, int64_t n) {
  // The limit keeps src from being read past n, so what follows stays there for the next reader.
  // On a short source the bytes that came are already in dst when the error returns.
  LimitReader limited(src, n);
  auto copied = Copy(dst, limited);
  if (!copied) return copied;
  if (*copied < n) return Unexpected(ErrUnexpectedEOF);
  return copied;
}

Result<size_t> ReadFull(Reader& src, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    VORERERO_TRY(auto n, src.Read(buf.subspan(got)));
    if (n == 0) {
      // An end before the first byte is a plain 0, which lets a caller tell it from data cut
      // short.
      if (got == 0) return size_t{0};
      return Unexpected(ErrUnexpectedEOF);
    }
    got += n;
  }
  return got;
}

Result<std::string> ReadAll(Reader& src) {
  StringWriter out;
  VORERERO_RETURN_IF_ERROR(Copy(out, src));
  return out.Take();
}

Result<size_t> StringReader::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<size_t> SpanReader::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), data_.size());
  std::memcpy(buf.data(), data_.data(), n);
  data_ = data_.subspan(n);
  return n;
}

Result<size_t> LimitReader::Read(std::span<char> buf) {
  if (left_ <= 0) return size_t{0};
  // With 3 bytes left a 10-byte buffer is cut to 3; left_ then drops by what was really read,
  // which may be less.
  if (static_cast<int64_t>(buf.size()) > left_) buf = buf.first(static_cast<size_t>(left_));
  auto n = src_.Read(buf);
  if (n) left_ -= static_cast<int64_t>(*n);
  return n;
}

Result<size_t> MultiReader::Read(std::span<char> buf) {
  // An empty buffer could make a source return 0, which the loop would take for its end and skip
  // it.
  if (buf.empty()) return size_t{0};
  while (current_ < sources_.size()) {
    auto n = sources_[current_]->Read(buf);
    if (!n || *n > 0) return n;
    ++current_;
  }
  return size_t{0};
}

Result<size_t> TeeReader::Read(std::span<char> buf) {
  auto n = src_.Read(buf);
  if (n && *n > 0) {
    // The copy is written before the caller sees the bytes; if that fails they are already gone
    // from src_.
    if (Error e = dst_.Write(std::span<const char>(buf.data(), *n))) return Unexpected(e);
  }
  return n;
}

Error MultiWriter::Write(std::span<const char> data) {
  for (Writer* w : writers_) {
    // On a failure the writers before this one already have the data.
    if (Error e = w->Write(data)) return e;
  }
  return {};
}

// The rendezvous between the two ends. A writer publishes its span and
// waits until readers have consumed it or an end closes.
class Pipe {
 public:
  // Guards the fields below, which both ends share.
  std::mutex mu;
  std::condition_variable cv;
  std::span<const char> pending;  // bytes offered by the writer
  bool writing = false;
  bool reader_closed = false;
  bool writer_closed = false;
  Error reader_err;  // what the writer sees after the reader closed
  Error writer_err;  // what readers see after the writer closed (empty: EOF)
};

PipeEnds NewPipe() {
  auto p = std::make_shared<Pipe>();
  return {std::make_unique<PipeReader>(p), std::make_unique<PipeWriter>(p)};
}

PipeReader::~PipeReader() { (void)CloseWithError({}); }

Result<size_t> PipeReader::Read(std::span<char> buf) {
  std::unique_lock lock(p_->mu);
  if (p_->reader_closed) return Unexpected(ErrClosedPipe);
  p_->cv.wait(lock, [&] { return !p_->pending.empty() || p_->writer_closed || p_->reader_closed; });
  if (p_->reader_closed) return Unexpected(ErrClosedPipe);
  // Bytes still on offer are handed out before the writer's close is reported.
  if (p_->pending.empty()) {
    if (p_->writer_err) return Unexpected(p_->writer_err);
    return size_t{0};
  }
  size_t n = std::min(buf.size(), p_->pending.size());
  std::memcpy(buf.data(), p_->pending.data(), n);
  p_->pending = p_->pending.subspan(n);
  // The writer wakes when the last byte is taken: 10 offered bytes read through a 4-byte buffer
  // take three reads, of 4, 4 and 2.
  if (p_->pending.empty()) p_->cv.notify_all();
  return n;
}

Error PipeReader::CloseWithError(const Error& err) {
  std::lock_guard lock(p_->mu);
  // The first close decides the error; a later one, such as the destructor's, leaves it alone.
  if (!p_->reader_closed) {
    p_->reader_closed = true;
    // An empty err becomes ErrClosedPipe, since Write would otherwise return success for data
    // nobody read.
    p_->reader_err = err ? err : ErrClosedPipe;
  }
  p_->cv.notify_all();
  return {};
}

PipeWriter::~PipeWriter() { (void)CloseWithError({}); }

Error PipeWriter::Write(std::span<const char> data) {
  std::unique_lock lock(p_->mu);
  if (p_->writer_closed) return ErrClosedPipe;
  if (p_->reader_closed) return p_->reader_err;
  if (data.empty()) return {};
  p_->pending = data;
  p_->cv.notify_all();
  p_->cv.wait(lock, [&] { return p_->pending.empty() || p_->reader_closed || p_->writer_closed; });
  if (!p_->pending.empty()) {
    // data is the caller's: no reader may touch it after we return.
    p_->pending = {};
    return p_->reader_closed ? p_->reader_err : ErrClosedPipe;
  }
  return {};
}

Error PipeWriter::CloseWithError(const Error& err) {
  std::lock_guard lock(p_->mu);
  if (!p_->writer_closed) {
    p_->writer_closed = true;
    // Kept even when empty: readers then see the ordinary end.
    p_->writer_err = err;
  }
  p_->cv.notify_all();
  return {};
}

}  // namespace vorerero::io
