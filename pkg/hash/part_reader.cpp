#include "pkg/hash/part_reader.h"

namespace vorerero::hash {

Result<size_t> PartReader::Read(std::span<char> buf) {
  auto n = r_.Read(buf);
  if (n && *n > 0) {
    // A digest never fails; a sink that does ends the stream.
    if (Error err = d_.Write(buf.first(*n)); err) return Unexpected(err);
  }
  return n;
}

}  // namespace vorerero::hash
