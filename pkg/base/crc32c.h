// CRC-32C (Castagnoli), by the CPU's SSE4.2 instruction where it has one,
// else by table. Used by the snappy framing and the Cloud Storage gateway.
#pragma once

#include <cstdint>
#include <string_view>

namespace vorerero::crc32c {

// The CRC of the bytes that gave crc followed by data (crc 0: none yet).
uint32_t Extend(uint32_t crc, std::string_view data);
inline uint32_t Value(std::string_view data) { return Extend(0, data); }

namespace detail {
// The table form and the fastest form this CPU has; for tests.
uint32_t Portable(uint32_t crc, std::string_view data);
uint32_t Fast(uint32_t crc, std::string_view data);
}  // namespace detail

}  // namespace vorerero::crc32c
