#include "cmd/gateway/b2/upload_reader.h"

#include <algorithm>
#include <cstring>

#include "pkg/base/encoding.h"

namespace vorerero::cmd::b2 {

Result<size_t> Reader::Read(std::span<char> buf) {
  if (!isEOF_) {
    auto n = r_.Read(buf);
    if (!n) {
      sourceErr_ = n.error();
      return n;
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
