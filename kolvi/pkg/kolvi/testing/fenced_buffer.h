// Test helper: a buffer flush against an inaccessible page, so that a load or
// store one byte outside it faults instead of passing unnoticed.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace kolvi::testing {

// `size` bytes inside their own mapping, ending just before an inaccessible
// page (atEnd) or starting just after one.
class FencedBuffer {
 public:
  FencedBuffer(std::int64_t size, bool atEnd) {
    const auto page = static_cast<std::int64_t>(sysconf(_SC_PAGESIZE));
    const std::int64_t pages = (size + page - 1) / page;
    length_ = static_cast<std::size_t>((pages + 2) * page);
    void* p = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    base_ = static_cast<char*>(p);
    mprotect(base_, page, PROT_NONE);
    mprotect(base_ + (pages + 1) * page, page, PROT_NONE);
    char* start = atEnd ? base_ + (pages + 1) * page - size : base_ + page;
    span_ = {start, static_cast<std::size_t>(size)};
  }
  ~FencedBuffer() {
    if (base_ != nullptr) munmap(base_, length_);
  }
  FencedBuffer(const FencedBuffer&) = delete;
  FencedBuffer& operator=(const FencedBuffer&) = delete;

  bool ok() const { return base_ != nullptr; }
  std::span<char> span() const { return span_; }

 private:
  char* base_ = nullptr;
  std::size_t length_ = 0;
  std::span<char> span_;
};

// One FencedBuffer per chunk size, all fenced on the same side. ok() is
// false when a mapping failed.
struct FencedChunks {
  std::vector<std::unique_ptr<FencedBuffer>> buffers;
  std::vector<std::span<char>> spans;

  FencedChunks(std::span<const std::int64_t> sizes, bool atEnd) {
    for (std::int64_t size : sizes) {
      buffers.push_back(std::make_unique<FencedBuffer>(size, atEnd));
      spans.push_back(buffers.back()->span());
    }
  }
  bool ok() const {
    for (const auto& b : buffers) {
      if (!b->ok()) return false;
    }
    return true;
  }
};

}  // namespace kolvi::testing
