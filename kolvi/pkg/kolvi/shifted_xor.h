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

// The same bytes as xorShifted, one two-operand pass per term after the
// first: faster below kManySourceFrom, where the many-source stretches are
// short. REQUIRES: as xorShifted; the first term covers [from, to).
void xorShiftedByTerm(std::span<char> dst, std::int64_t from, std::int64_t to, std::span<const ShiftedTerm> terms);

// dst[x] ^= XOR of the terms that cover x, for x in [from, to); bytes no
// term covers keep their value. Each such stretch is a single pass.
// REQUIRES: as xorShifted.
void xorShiftedInto(std::span<char> dst, std::int64_t from, std::int64_t to, std::span<const ShiftedTerm> terms);

// The bytes per pass of the cache-blocked loops: one block of every source
// and output stays in the first-level cache while all outputs take that
// block. Measured with kolvi_bench on the development VM: 4 KiB was faster
// than 8, 16 and 32 KiB for 4+2 and 8+4 and even for 12+4.
inline constexpr std::int64_t kPassBlock = std::int64_t{4} * 1024;

// Chunks from this size on are written in the many-source passes; smaller
// ones one two-operand pass per term. On small chunks the many-source form
// spends its time on the short stretches at the ends of the shifted chunks
// (measured with kolvi_bench: 2 to 8 KiB chunks faster per term, up to 1.5
// times at 5 KiB; 16 KiB even; larger chunks faster in one pass).
inline constexpr std::int64_t kManySourceFrom = std::int64_t{16} * 1024;

}  // namespace kolvi::detail
