// Test helpers: the parity definition written byte by byte, as an oracle
// for the coder, and small chunk utilities.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kolvi/pkg/kolvi/coder.h"

namespace kolvi::testing {

// Parity of `angle` over the data chunks (all of one size c): byte x is the
// XOR of byte x - o_j of every data chunk j that covers x, with o_j = j·a
// for a >= 0 and (k-1-j)·|a| for a < 0.
inline std::vector<char> ReferenceParity(std::span<const std::vector<char>> data, std::int64_t angle) {
  const auto k = std::ssize(data);
  const auto c = std::ssize(data[0]);
  const std::int64_t abs = std::llabs(angle);
  std::vector<char> parity(c + (k - 1) * abs, 0);
  for (std::int64_t j = 0; j < k; ++j) {
    const std::int64_t o = angle >= 0 ? j * angle : (k - 1 - j) * abs;
    for (std::int64_t x = 0; x < c; ++x) parity[o + x] = static_cast<char>(parity[o + x] ^ data[j][x]);
  }
  return parity;
}

// "01 a0 ff" -> {0x01, 0xa0, 0xff}.
inline std::vector<char> FromHex(std::string_view hex) {
  std::vector<char> out;
  for (std::size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::strtol(std::string(hex.substr(i, 2)).c_str(), nullptr, 16)));
    i += 2;
  }
  return out;
}

inline void FillRandom(std::vector<char>& buf, std::mt19937_64& rng) {
  for (char& c : buf) c = static_cast<char>(rng());
}

// The coder's chunks with random data chunks and zero parity chunks.
inline std::vector<std::vector<char>> RandomStripe(const Coder& coder, std::mt19937_64& rng) {
  std::vector<std::vector<char>> chunks = coder.NewChunks();
  for (std::int64_t j = 0; j < coder.K(); ++j) FillRandom(chunks[j], rng);
  return chunks;
}

// The data chunks of a stripe.
inline std::vector<std::vector<char>> DataOf(const Coder& coder, const std::vector<std::vector<char>>& chunks) {
  return {chunks.begin(), chunks.begin() + coder.K()};
}

}  // namespace kolvi::testing
