// The one pass that both encoding and rebuilding reduce to: a range of one
// buffer written as the XOR of other buffers laid over it at fixed shifts.
#pragma once

#include <cstdint>
#include <span>

namespace kolvi::detail {

// Byte x of the destination takes byte x + shift of `data` where that lies
// inside its `size` bytes.
struct ShiftedTerm {
  const char* data;
  std::int64_t size;
  std::int64_t shift;
};

// dst[x] = XOR of the terms that cover x, for x in [from, to); 0 where none
// does. Each stretch with one set of covering terms is a single many-source
// pass, so every destination byte is stored once.
// REQUIRES: 0 <= from <= to <= dst.size(); no term overlaps dst.
void xorShifted(std::span<char> dst, std::int64_t from, std::int64_t to, std::span<const ShiftedTerm> terms);

// dst[x] ^= XOR of the terms that cover x, for x in [from, to); bytes no
// term covers keep their value. Each such stretch is a single pass.
// REQUIRES: as xorShifted.
void xorShiftedInto(std::span<char> dst, std::int64_t from, std::int64_t to, std::span<const ShiftedTerm> terms);

// The bytes per pass of the cache-blocked loops: the sources of one block of
// every output stay in cache while all outputs take that block.
inline constexpr std::int64_t kPassBlock = 16 * 1024;

}  // namespace kolvi::detail
