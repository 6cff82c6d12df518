// Rebuilding two or more lost data chunks at once: a peeling decoder.
//
// Each lost chunk (target) is rebuilt from the window of one parity chunk at
// the target's offset. The window holds the target XOR every other data
// chunk, shifted. The terms of the surviving chunks are XORed out first, in
// one cache-blocked pass over all targets; the targets then take turns
// XORing out the terms of the other lost chunks, each as far as its
// neighbouring targets have been rebuilt. Because the parity angles fall as
// the target index rises, some target can always advance.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "kolvi/pkg/kolvi/chunks.h"
#include "pkg/base/error.h"

namespace kolvi::detail {

// REQUIRES (both): chunk sizes checked by Reconstruct; lostData ascending
// data indices, at least two; missingParity the parity indices the caller
// will re-encode (they are not used). Returns ErrTooFewParity, before writing
// anything, when fewer parities are available than chunks are lost.
using MultiDecode = vorerero::Error (*)(std::int64_t k, std::int64_t m, std::span<const std::int64_t> angles,
                                        ChunkList chunks, std::span<const std::int64_t> lostData,
                                        std::span<const std::int64_t> missingParity);

// Works in fixed arrays, allocating nothing. REQUIRES: k <= 12 and m <= 12.
vorerero::Error staticMultiDecode(std::int64_t k, std::int64_t m, std::span<const std::int64_t> angles,
                                  ChunkList chunks, std::span<const std::int64_t> lostData,
                                  std::span<const std::int64_t> missingParity);
// Allocates its working lists per call; any k and m.
vorerero::Error dynamicMultiDecode(std::int64_t k, std::int64_t m, std::span<const std::int64_t> angles,
                                   ChunkList chunks, std::span<const std::int64_t> lostData,
                                   std::span<const std::int64_t> missingParity);

inline constexpr std::int64_t kStaticDecodeLimit = 12;

// The working lists of one decoding. targets and order hold `remaining`
// live entries (see ChunkIterator); the others are indexed by data chunk.
struct DecodeLists {
  std::span<std::int64_t> targets;       // lost chunks still incomplete, ascending
  std::span<std::int64_t> order;         // place in targets of each used parity's chunk
  std::span<std::int64_t> targetAngle;   // angle of the parity rebuilding each chunk
  std::span<std::int64_t> progress;      // bytes rebuilt from each chunk's start
  std::span<std::int64_t> windowChunk;   // chunk index of that parity
  std::span<std::int64_t> windowOffset;  // where the target's window starts in it
};

// The round-robin over the targets.
struct ChunkIterator {
  std::int64_t remaining;     // targets not complete
  std::int64_t current = -1;  // place in targets of the target last handed out
  std::int64_t cursor = -1;   // place in order

  // The next target and how many bytes it may advance now (may be < 1).
  std::pair<std::int64_t, std::int64_t> nextChunk(const DecodeLists& lists);
  // Removes the completed target t.
  void skipChunk(DecodeLists& lists, std::int64_t t);
};

// XOR the terms of every other data chunk out of bytes [start, end) of
// target t, rebuilt by a parity of angle a (a >= 0, resp. a < 0).
void xorPositive(ChunkList chunks, std::int64_t k, std::int64_t c, std::int64_t t, std::int64_t a, std::int64_t start,
                 std::int64_t end);
void xorNegative(ChunkList chunks, std::int64_t k, std::int64_t c, std::int64_t t, std::int64_t a, std::int64_t start,
                 std::int64_t end);

}  // namespace kolvi::detail
