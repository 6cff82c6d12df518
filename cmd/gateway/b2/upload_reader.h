// Reader: an upload body as B2 takes it with "hex_digits_at_end": the data,
// hashed while it passes, then the 40 lower-case hex digits of its SHA-1.
// Nothing is buffered but the digits.
//
// Thread safety: none.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/base/digest.h"
#include "pkg/base/io.h"

namespace vorerero::cmd::b2 {

inline constexpr int64_t kSha1HexSize = 40;

class Reader final : public io::Reader {
 public:
  // size: the data's declared size; r must yield exactly that.
  Reader(io::Reader& r, int64_t size) : r_(r), size_(size), sha1Hash_(digest::Algorithm::kSHA1) {}

  // The body's length: the data and the digits.
  int64_t Size() const { return size_ + kSha1HexSize; }
  // A failure of the data's own reader, kept so the caller reports it
  // rather than the transport's "body ended" (empty while none).
  const Error& SourceError() const { return sourceErr_; }

  Result<size_t> Read(std::span<char> buf) override;

 private:
  size_t readDigits(std::span<char> buf);

  io::Reader& r_;
  int64_t size_;
  int64_t read_ = 0;
  digest::Hasher sha1Hash_;
  bool isEOF_ = false;
  std::string buf_;
  size_t bufPos_ = 0;
  Error sourceErr_;
};

}  // namespace vorerero::cmd::b2
