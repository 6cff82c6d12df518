// Pooled chunk buffers of the streaming coder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tarnel {

// One pooled buffer. Buf is as long as the chunk size of the shard index it
// was taken for; the storage behind it holds `capacity` bytes, the largest
// chunk size of its pool. An empty Chunk (no storage) is the null chunk.
// Move-only: the storage goes with the chunk.
struct Chunk {
  std::span<char> Buf;
  std::unique_ptr<char[]> storage;
  std::size_t capacity = 0;

  explicit operator bool() const { return storage != nullptr; }
};

// Lends the chunk buffers of one coder.
// Thread safety: Get and Put may be called from any number of threads.
class ChunkPool {
 public:
  virtual ~ChunkPool() = default;
  // A chunk whose Buf holds the chunk size of `index`; its bytes are
  // whatever the buffer last held (zero for a new one).
  // REQUIRES: 0 <= index < number of chunk sizes of the coder.
  virtual Chunk Get(int64_t index) = 0;
  // Gives a chunk back for reuse; the null chunk is ignored.
  virtual void Put(Chunk chunk) = 0;
};

}  // namespace tarnel
