// A test source that hands out at most `step` bytes per read, as sockets
// do, then ends (or fails with endErr).
#pragma once

#include <algorithm>
#include <string>

#include "pkg/base/io.h"

namespace vorerero::testing {

class TrickleReader final : public io::Reader {
 public:
  TrickleReader(std::string data, size_t step, Error endErr = {})
      : data_(std::move(data)), step_(step), endErr_(std::move(endErr)) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (pos_ == data_.size()) {
      if (endErr_) return Unexpected(endErr_);
      return size_t{0};
    }
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
  Error endErr_;
};

}  // namespace vorerero::testing
