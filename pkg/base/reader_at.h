// Positioned reads: a source read at offsets, and a stream over a section
// of it.
#pragma once

#include <cstdint>
#include <span>

#include "pkg/base/io.h"

namespace vorerero::io {

// ReadAt fills a prefix of buf with the bytes at off without moving any
// stream position of the source; 0 means off is at or past the end. Sources
// that offer it may be read at several offsets at once from different
// threads unless the type says otherwise.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual Result<size_t> ReadAt(std::span<char> buf, int64_t off) = 0;
};

// The n bytes of a ReaderAt from off, read as a stream by positioned reads.
class SectionReader final : public Reader {
 public:
  SectionReader(ReaderAt& src, int64_t off, int64_t n) : src_(src), off_(off), left_(n) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (left_ <= 0 || buf.empty()) return size_t{0};
    if (static_cast<int64_t>(buf.size()) > left_) buf = buf.first(static_cast<size_t>(left_));
    auto n = src_.ReadAt(buf, off_);
    if (n) {
      off_ += static_cast<int64_t>(*n);
      left_ -= static_cast<int64_t>(*n);
    }
    return n;
  }

 private:
  ReaderAt& src_;
  int64_t off_;
  int64_t left_;
};

}  // namespace vorerero::io
