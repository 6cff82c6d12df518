// Pull-based byte streams.
//
// Reader::Read fills a prefix of the buffer and returns how many bytes it
// wrote; 0 means end of stream (for a non-empty buffer) and an error means
// the stream failed. A Reader never returns 0 before the end. Writer::Write
// writes the whole span or fails.
//
// Thread safety: none unless a type says otherwise.
//
// Interrupting a blocked call: every stream that may block on something
// outside the process (a socket, a backend, another thread) is interrupted
// in one of two ways, and says which it supports:
//   - the request's Context: the stream registers Context::OnDone when it
//     starts to block and the callback wakes the call (a socket shutdown, a
//     query cancel), which then fails with ctx.Err();
//   - Close from another thread: the blocked Read or Write wakes and fails
//     (ErrClosedPipe or the stream's own error), never returns data from a
//     released resource.
// Every backend stream supports at least one; a stream that could block
// for good without either is a fault.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace vorerero::io {

// Returned by ReadFull when the stream ends before the buffer is full.
extern const Error ErrUnexpectedEOF;
// Returned by reads and writes on a closed pipe end.
extern const Error ErrClosedPipe;

class Reader {
 public:
  virtual ~Reader() = default;
  // REQUIRES: buf outlives the call. Returns 0 only at end of stream (or for
  // an empty buf).
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::span<const char> data) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  // Releases the stream; calling it twice is harmless.
  virtual Error Close() = 0;
};

class ReadCloser : public Reader, public Closer {};
class WriteCloser : public Writer, public Closer {};

// Copies src into dst until src ends; returns the byte count.
Result<int64_t> Copy(Writer& dst, Reader& src);
// Copies exactly n bytes; ErrUnexpectedEOF when src ends sooner.
Result<int64_t> CopyN(Writer& dst, Reader& src, int64_t n);
// Fills buf completely; ErrUnexpectedEOF when the stream ends part-way, and
// 0 with no error when it ends before the first byte.
Result<size_t> ReadFull(Reader& src, std::span<char> buf);
// Reads everything. Only for small, bounded streams (metadata, replies).
Result<std::string> ReadAll(Reader& src);

// Reads from a string it owns.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override;
  size_t Remaining() const { return data_.size() - pos_; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Reads from bytes it does not own. REQUIRES: the bytes outlive the reader.
class SpanReader final : public Reader {
 public:
  explicit SpanReader(std::span<const char> data) : data_(data) {}
  explicit SpanReader(std::string_view data) : data_(data.data(), data.size()) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::span<const char> data_;
};

// Appends to a string.
class StringWriter final : public Writer {
 public:
  Error Write(std::span<const char> data) override {
    out_.append(data.data(), data.size());
    return {};
  }
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Drops everything written to it.
class DiscardWriter final : public Writer {
 public:
  Error Write(std::span<const char>) override { return {}; }
};

// Reads at most n bytes of src, then reports end of stream.
class LimitReader final : public Reader {
 public:
  LimitReader(Reader& src, int64_t n) : src_(src), left_(n) {}
  Result<size_t> Read(std::span<char> buf) override;
  int64_t Remaining() const { return left_; }

 private:
  Reader& src_;
  int64_t left_;
};

// Reads its sources one after another.
class MultiReader final : public Reader {
 public:
  explicit MultiReader(std::vector<Reader*> sources) : sources_(std::move(sources)) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::vector<Reader*> sources_;
  size_t current_ = 0;
};

// Writes to dst every byte it reads from src; a failed write fails the read.
class TeeReader final : public Reader {
 public:
  TeeReader(Reader& src, Writer& dst) : src_(src), dst_(dst) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  Reader& src_;
  Writer& dst_;
};

// Writes to every writer in turn.
class MultiWriter final : public Writer {
 public:
  explicit MultiWriter(std::vector<Writer*> writers) : writers_(std::move(writers)) {}
  Error Write(std::span<const char> data) override;

 private:
  std::vector<Writer*> writers_;
};

// A synchronous in-memory pipe: each Write blocks until readers have taken
// all of it. Either end may close with an error, which the other end then
// sees (a writer closed without error gives readers end of stream).
// Thread safety: one reader thread and one writer thread; either end's
// Close from any thread wakes a Read or Write blocked on the other thread
// (a Write blocked when its own end closes fails with ErrClosedPipe).
class Pipe;
class PipeReader final : public ReadCloser {
 public:
  explicit PipeReader(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  ~PipeReader() override;
  Result<size_t> Read(std::span<char> buf) override;
  Error Close() override { return CloseWithError({}); }
  Error CloseWithError(const Error& err);

 private:
  std::shared_ptr<Pipe> p_;
};

class PipeWriter final : public WriteCloser {
 public:
  explicit PipeWriter(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  ~PipeWriter() override;
  Error Write(std::span<const char> data) override;
  Error Close() override { return CloseWithError({}); }
  Error CloseWithError(const Error& err);

 private:
  std::shared_ptr<Pipe> p_;
};

struct PipeEnds {
  std::unique_ptr<PipeReader> reader;
  std::unique_ptr<PipeWriter> writer;
};
PipeEnds NewPipe();

}  // namespace vorerero::io
