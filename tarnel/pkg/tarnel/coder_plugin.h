// CoderPlugin: the erasure code of one object as the streaming coder sees
// it: the chunk sizes of one stripe, parity computation, rebuilding of
// missing data chunks, a named description of itself and pooled buffers.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "pkg/base/error.h"
#include "tarnel/pkg/tarnel/chunk.h"

namespace tarnel {

// A plugin's description of one coder: the name its metadata parser is
// registered under, and the plugin's own bytes.
struct PluginMetadata {
  std::string name;
  std::string data;
};

// Thread safety: Encode and Reconstruct are called by one worker at a time;
// ChunkPool is safe from any thread; the rest is immutable.
class CoderPlugin {
 public:
  virtual ~CoderPlugin() = default;

  // The pool that serves this coder's chunk sizes; lives as long as the
  // plugin.
  virtual tarnel::ChunkPool& ChunkPool() = 0;
  // k + m chunk sizes of one stripe: the k (equal) data chunk sizes, then
  // the m parity chunk sizes.
  virtual std::span<const int64_t> ChunkSizes() const = 0;
  // Computes the m parity chunks of one stripe in place from the k data
  // chunks. REQUIRES: k + m buffers of exactly the chunk sizes.
  virtual vorerero::Error Encode(std::span<const std::span<char>> chunks) = 0;
  virtual int64_t K() const = 0;
  virtual int64_t M() const = 0;
  virtual vorerero::Result<PluginMetadata> Metadata() const = 0;
  // Rebuilds the chunks named in `missing` in place. An unavailable chunk is
  // an empty entry; every chunk to rebuild is a buffer of its chunk size.
  virtual vorerero::Error Reconstruct(std::span<const std::span<char>> chunks, std::span<const int64_t> missing) = 0;
};

}  // namespace tarnel
