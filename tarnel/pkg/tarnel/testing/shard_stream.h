// A test shard stream: bytes from a string, optionally failing or hanging
// at an offset, handed out in steps; Close may come from another thread and
// releases a hanging read, as closing a network stream does.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/base/io.h"

namespace tarnel::testing {

inline const vorerero::Error ErrStreamBroken = vorerero::errors::New("test: stream broken");

class ShardStream final : public vorerero::io::ReadCloser {
 public:
  struct Options {
    size_t step = SIZE_MAX;        // largest read
    std::optional<size_t> failAt;  // reads fail from this offset on
    std::optional<size_t> hangAt;  // reads wait here until Close
  };

  explicit ShardStream(std::string data) : data_(std::move(data)) {}
  ShardStream(std::string data, Options o) : data_(std::move(data)), o_(o) {}

  vorerero::Result<size_t> Read(std::span<char> buf) override {
    std::unique_lock lock(mu_);
    if (o_.hangAt && pos_ >= *o_.hangAt) closedCv_.wait(lock, [&] { return closed_; });
    if (closed_) return vorerero::Unexpected(vorerero::io::ErrClosedPipe);
    if (o_.failAt && pos_ >= *o_.failAt) return vorerero::Unexpected(ErrStreamBroken);
    size_t limit = data_.size();
    if (o_.failAt) limit = std::min(limit, *o_.failAt);
    if (o_.hangAt) limit = std::min(limit, *o_.hangAt);
    const size_t n = std::min({buf.size(), o_.step, limit - pos_});
    if (n == 0 && pos_ == data_.size()) return size_t{0};
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  vorerero::Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    closes_.fetch_add(1);
    closedCv_.notify_all();
    return {};
  }

  bool closed() const { return closes_.load() > 0; }
  size_t position() {
    std::lock_guard lock(mu_);
    return pos_;
  }

 private:
  std::string data_;
  Options o_;
  std::mutex mu_;
  std::condition_variable closedCv_;
  size_t pos_ = 0;
  bool closed_ = false;
  std::atomic<int> closes_{0};
};

}  // namespace tarnel::testing
