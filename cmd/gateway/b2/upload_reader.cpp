#include "cmd/gateway/b2/upload_reader.h"

#include <algorithm>
#include <cstring>

#include "pkg/base/encoding.h"
#include "pkg/base/error.h"

namespace vorerero::cmd::b2 {

Result<size_t> Reader::Read(std::span<char> buf) {
  if (!isEOF_) {
    // Never more than declared: extra bytes would go out where the digits
    // belong. Once all are in, a probe tells whether the data goes on.
    const auto left = static_cast<size_t>(size_ - read_);
    char probe = 0;
    const std::span<char> into = left > 0 ? buf.first(std::min(buf.size(), left)) : std::span<char>(&probe, 1);
    auto n = r_.Read(into);
    if (!n) {
      sourceErr_ = n.error();
      return n;
    }
    if (*n > 0 && left == 0) {
      sourceErr_ = errors::New("b2: the body is longer than declared");
      return Unexpected(sourceErr_);
    }
    if (*n > 0) {
      sha1Hash_.Update(std::string_view(buf.data(), *n));
      read_ += static_cast<int64_t>(*n);
      return n;
    }
    // A short body must not end with a valid digest: the upload fails.
    if (read_ != size_) {
      sourceErr_ = io::ErrUnexpectedEOF;
      return Unexpected(sourceErr_);
    }
    isEOF_ = true;
    buf_ = encoding::HexEncode(sha1Hash_.Sum());
    return readDigits(buf);
  }
  return readDigits(buf);
}

size_t Reader::readDigits(std::span<char> buf) {
  const size_t n = std::min(buf.size(), buf_.size() - bufPos_);
  std::memcpy(buf.data(), buf_.data() + bufPos_, n);
  bufPos_ += n;
  return n;
}

}  // namespace vorerero::cmd::b2
