#include "kolvi/pkg/kolvi/parity_pass.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "kolvi/pkg/kolvi/shifted_xor.h"

namespace kolvi::detail {

// Data chunk j lies in the parity at o = j·a (a >= 0) or (k-1-j)·|a| (a < 0):
// parity byte x takes byte x - o of chunk j.
void encodeParities(std::int64_t k, std::span<const std::int64_t> angles, ChunkList chunks,
                    std::span<const std::int64_t> parities) {
  const auto c = std::ssize(chunks[0]);
  const auto n = std::ssize(parities);
  std::vector<ShiftedTerm> terms(n * k);
  std::int64_t longest = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t a = angles[parities[i]];
    for (std::int64_t j = 0; j < k; ++j) {
      const std::int64_t o = a >= 0 ? j * a : (k - 1 - j) * -a;
      terms[i * k + j] = {chunks[j].data(), c, -o};
    }
    longest = std::max(longest, std::ssize(chunks[k + parities[i]]));
  }
  for (std::int64_t from = 0; from < longest; from += kPassBlock) {
    for (std::int64_t i = 0; i < n; ++i) {
      const std::span<char> p = chunks[k + parities[i]];
      xorShifted(p, from, std::min(from + kPassBlock, std::ssize(p)),
                 std::span<const ShiftedTerm>(terms).subspan(i * k, k));
    }
  }
}

}  // namespace kolvi::detail
