/*
 * Extends a running CRC-32C over more bytes. Extend picks one of two forms by a CPU check made
 * once at static initialisation, and both give the same value. Each form takes and returns the
 * finished, inverted CRC, so one call's result can feed the next.
 */
#include "pkg/base/crc32c.h"

#include <nmmintrin.h>

#include <array>
#include <cstring>

namespace vorerero::crc32c {

namespace {

// Entry i is byte i after eight shift-and-xor steps, so one lookup replaces eight single-bit
// steps.
const std::array<uint32_t, 256> kTable = [] {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0x82f63b78u : crc >> 1;
    table[i] = crc;
  }
  return table;
}();

uint32_t byTable(uint32_t crc, std::string_view data) {
  // Undoes the final inversion of the previous call; crc 0 becomes the all-ones start.
  crc ^= 0xffffffffu;
  for (unsigned char c : data) crc = kTable[(crc ^ c) & 0xff] ^ (crc >> 8);
  return crc ^ 0xffffffffu;
}

// SSE4.2 has a CRC-32C instruction: eight bytes a step instead of one.
__attribute__((target("sse4.2"))) uint32_t byHardware(uint32_t init, std::string_view data) {
  uint64_t crc = init ^ 0xffffffffu;
  const char* p = data.data();
  size_t n = data.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t word;
    // memcpy, since p need not be 8-byte aligned.
    std::memcpy(&word, p, 8);
    crc = _mm_crc32_u64(crc, word);
  }
  auto crc32 = static_cast<uint32_t>(crc);
  for (; n > 0; ++p, --n) crc32 = _mm_crc32_u8(crc32, static_cast<unsigned char>(*p));
  return crc32 ^ 0xffffffffu;
}

const bool kHardware = __builtin_cpu_supports("sse4.2");

}  // namespace

uint32_t Extend(uint32_t crc, std::string_view data) { return kHardware ? byHardware(crc, data) : byTable(crc, data); }

namespace detail {
uint32_t Portable(uint32_t crc, std::string_view data) { return byTable(crc, data); }
uint32_t Fast(uint32_t crc, std::string_view data) { return Extend(crc, data); }
}  // namespace detail

}  // namespace vorerero::crc32c
