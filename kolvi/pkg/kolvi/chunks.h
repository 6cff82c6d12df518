// The chunk list of one stripe: k data chunks, then m parity chunks, each a
// view of a buffer the caller owns. An empty view is an absent chunk (no
// valid chunk is empty).
#pragma once

#include <span>
#include <vector>

namespace kolvi {

using ChunkList = std::span<const std::span<char>>;

// Views of owned buffers, in order, for Encode and Reconstruct.
// REQUIRES: the buffers outlive the views and are not resized meanwhile.
inline std::vector<std::span<char>> ChunkSpans(std::vector<std::vector<char>>& buffers) {
  return {buffers.begin(), buffers.end()};
}

}  // namespace kolvi
