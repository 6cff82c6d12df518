// SkipReader: drops a number of leading bytes of a stream (the bytes before
// a requested offset in a decrypted or decompressed stream).
#pragma once

#include <cstdint>

#include "pkg/base/io.h"

namespace vorerero::ioutil {

class SkipReader final : public io::Reader {
 public:
  // REQUIRES: src outlives this reader.
  SkipReader(io::Reader& src, int64_t skipCount) : src_(src), skipCount_(skipCount) {}

  // Skips into the caller's buffer first. A source that ends while bytes are
  // still to be skipped gives end of stream; an error while skipping is
  // returned as it is.
  Result<size_t> Read(std::span<char> buf) override;

 private:
  io::Reader& src_;
  int64_t skipCount_;
};

}  // namespace vorerero::ioutil
