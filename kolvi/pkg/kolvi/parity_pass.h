// Encoding several parities in one pass over the data: block by block, every
// chosen parity takes its block from all k shifted data chunks while those
// bytes are in cache, and each parity byte is stored once.
#pragma once

#include <cstdint>
#include <span>

#include "kolvi/pkg/kolvi/chunks.h"

namespace kolvi::detail {

// Writes every byte of the parity chunks k+p for p in `parities` (0-based
// parity numbers) from data chunks 0..k-1, as the parity definition gives it.
// REQUIRES: chunk sizes checked by the caller; angles holds all m angles.
void encodeParities(std::int64_t k, std::span<const std::int64_t> angles, ChunkList chunks,
                    std::span<const std::int64_t> parities);

}  // namespace kolvi::detail
