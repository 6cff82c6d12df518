#include "tarnel/pkg/plugins/chunk_pool.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace tarnel::plugins {
namespace detail {

// The idle buffers of one capacity. Idle buffers beyond a byte budget are
// dropped, so a burst of reads does not pin its memory for the process.
class bufferPool {
 public:
  explicit bufferPool(size_t capacity)
      : capacity_(capacity), maxIdle_(std::max<size_t>(16, kIdleBudget / std::max<size_t>(capacity, 1))) {}

  Chunk get() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        Chunk c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
    }
    Chunk c;
    c.storage = std::make_unique<char[]>(capacity_);  // zero-filled
    c.capacity = capacity_;
    return c;
  }

  void put(Chunk c) {
    std::lock_guard lock(mu_);
    if (idle_.size() < maxIdle_) idle_.push_back(std::move(c));
  }

 private:
  static constexpr size_t kIdleBudget = size_t{64} << 20;
  const size_t capacity_;
  const size_t maxIdle_;
  std::mutex mu_;  // guards idle_
  std::vector<Chunk> idle_;
};

}  // namespace detail

namespace {

struct poolRegistry {
  std::mutex mu;  // guards pools
  std::map<size_t, std::unique_ptr<detail::bufferPool>> pools;
};

poolRegistry& registry() {
  static poolRegistry* r = new poolRegistry;  // lives for the process: chunks may outlive static destruction
  return *r;
}

}  // namespace

Chunk chunkPool::Get(int64_t index) {
  Chunk c = pool_.get();
  c.Buf = std::span<char>(c.storage.get(), static_cast<size_t>(sizes_[static_cast<size_t>(index)]));
  return c;
}

void chunkPool::Put(Chunk chunk) {
  if (!chunk) return;
  chunk.Buf = {};
  pool_.put(std::move(chunk));
}

std::unique_ptr<chunkPool> lookupPool(std::span<const int64_t> sizes) {
  const int64_t largest = sizes.empty() ? 0 : *std::max_element(sizes.begin(), sizes.end());
  poolRegistry& r = registry();
  std::lock_guard lock(r.mu);
  auto& pool = r.pools[static_cast<size_t>(largest)];
  if (!pool) pool = std::make_unique<detail::bufferPool>(static_cast<size_t>(largest));
  return std::make_unique<chunkPool>(*pool, sizes);
}

}  // namespace tarnel::plugins
