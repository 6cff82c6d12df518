// Rebuilding lost data chunks whose indices are equally spaced (t0, t0+D,
// ..., as contiguous losses are) without the turns of the peeling decoder.
//
// A parity of angle a is the polynomial sum over j of u^j X_j in the one-byte
// shift z, with u = z^a (up to a fixed power of z), X_j the data chunk j.
// Once the surviving chunks are removed, parity i holds sum over r of
// w_i^r Y_r with w_i = z^(D·a_i) and Y_r = X_(t0+rD): the values at n
// distinct points of a polynomial whose coefficients are the lost chunks.
// Newton's divided differences recover them; every division is by
// w_i - w_j = z^(D·min) (1 + z^(D·|a_i-a_j|)), a shift and a one-tap
// recurrence, and every division is exact. The solution is unique, so the
// bytes are those the peeling decoder gives.
#pragma once

#include <cstdint>
#include <span>

#include "kolvi/pkg/kolvi/chunks.h"
#include "kolvi/pkg/kolvi/shifted_xor.h"

namespace kolvi::detail {

// Whether solveProgression should rebuild these losses from parities of
// these angles: the losses are t0 + r·D, r = 0..n-1, for some D >= 1 (n >=
// 2), and the turns of the peeling decoder would be short. A turn advances a
// target by at most D times the gap between two neighbouring angles; from
// kPeelSlackFrom bytes on the turns were measured faster (kolvi_bench on the
// development VM: divided differences faster at 87 and 111 bytes, slower at
// 174).
bool prefersProgression(std::span<const std::int64_t> lostData, std::span<const std::int64_t> parityAngle);
inline constexpr std::int64_t kPeelSlackFrom = 128;

// Rebuilds the lost chunks from parities parityIndex[r] (chunk index) of
// angle parityAngle[r], r = 0..n-1, all angles distinct. lost[j] tells
// whether data chunk j is lost; terms has room for k+1 entries. Returns
// false, having written no chunk, when its working room on the stack
// is too small for the chunk size.
// REQUIRES: lostData equally spaced, as prefersProgression checks; chunk
// sizes checked by Reconstruct.
bool solveProgression(ChunkList chunks, std::int64_t k, std::int64_t c, std::span<const std::int64_t> lostData,
                      std::span<const std::int64_t> parityIndex, std::span<const std::int64_t> parityAngle,
                      std::span<const bool> lost, std::span<ShiftedTerm> terms);

}  // namespace kolvi::detail
