// Chunk pools of the Kolvi coders. Buffers are shared by every coder whose
// largest chunk size is the same; each coder gets chunks of its own sizes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tarnel/pkg/tarnel/chunk.h"

namespace tarnel::plugins {

namespace detail {
class bufferPool;
}

class chunkPool final : public ChunkPool {
 public:
  chunkPool(detail::bufferPool& pool, std::span<const int64_t> sizes)
      : pool_(pool), sizes_(sizes.begin(), sizes.end()) {}
  Chunk Get(int64_t index) override;
  void Put(Chunk chunk) override;

 private:
  detail::bufferPool& pool_;  // lives for the process
  std::vector<int64_t> sizes_;
};

// The pool for a coder's chunk sizes; its buffers hold the largest of them.
std::unique_ptr<chunkPool> lookupPool(std::span<const int64_t> sizes);

}  // namespace tarnel::plugins
