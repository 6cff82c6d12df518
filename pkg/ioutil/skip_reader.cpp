#include "pkg/ioutil/skip_reader.h"

#include <algorithm>

namespace vorerero::ioutil {

Result<size_t> SkipReader::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  while (skipCount_ > 0) {
    auto n = src_.Read(buf.first(static_cast<size_t>(std::min<int64_t>(skipCount_, buf.size()))));
    if (!n) return n;
    // Zero bytes for a non-empty buffer is the end of the stream; stopping
    // here keeps a source that never delivers from spinning the loop.
    if (*n == 0) return 0;
    skipCount_ -= static_cast<int64_t>(*n);
  }
  return src_.Read(buf);
}

}  // namespace vorerero::ioutil
