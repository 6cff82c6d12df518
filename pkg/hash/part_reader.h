// hash::PartReader: feeds every byte it reads into a digest and verifies
// nothing (the MD5 over the concatenated parts of a multipart upload).
#pragma once

#include "pkg/base/io.h"

namespace vorerero::hash {

class PartReader final : public io::Reader {
 public:
  // REQUIRES: r and d outlive the reader.
  PartReader(io::Reader& r, io::Writer& d) : r_(r), d_(d) {}

  // The count and error of r, unchanged; the bytes go into d first.
  Result<size_t> Read(std::span<char> buf) override;

 private:
  io::Reader& r_;
  io::Writer& d_;
};

}  // namespace vorerero::hash
