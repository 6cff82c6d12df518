// Generated test data for uploads: bytes that depend on their offset, and a
// stream of them made as they are read (no buffer of the whole), which can
// be told to fail part way.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "pkg/base/error.h"
#include "pkg/base/io.h"

namespace s3client::testing {

inline char PatternByte(int64_t i) { return static_cast<char>((i * 7 + i / 251) & 0xff); }

// n pattern bytes; once failAt bytes were read (failAt >= 0), every read
// fails with "source broke".
class PatternStream : public vorerero::io::Reader {
 public:
  explicit PatternStream(int64_t n, int64_t failAt = -1) : n_(n), failAt_(failAt) {}
  vorerero::Result<size_t> Read(std::span<char> buf) override {
    if (failAt_ >= 0 && pos_ >= failAt_) return vorerero::Unexpected(vorerero::errors::New("source broke"));
    int64_t left = n_ - pos_;
    if (failAt_ >= 0) left = std::min(left, failAt_ - pos_);
    const size_t k = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    for (size_t i = 0; i < k; ++i) buf[i] = PatternByte(pos_ + static_cast<int64_t>(i));
    pos_ += static_cast<int64_t>(k);
    return k;
  }
  int64_t Position() const { return pos_; }

 protected:
  int64_t n_;
  int64_t failAt_;
  int64_t pos_ = 0;
};

}  // namespace s3client::testing
