/*
 * Both searches give positions or views into the caller's memory, so nothing is copied and the
 * lists must outlive what Split returns.
 */
#include "kolvi/internal/pkg/util/list.h"

#include <algorithm>

namespace kolvi::util {

std::int64_t Find(std::span<const std::int64_t> list, std::int64_t value) {
  return std::find(list.begin(), list.end(), value) - list.begin();
}

std::pair<std::span<const std::int64_t>, std::span<const std::int64_t>> Split(std::span<const std::int64_t> sorted,
                                                                              std::int64_t value) {
  // The binary search needs ascending input; an unsorted list would be cut at an arbitrary place.
  const auto cut = static_cast<std::size_t>(std::lower_bound(sorted.begin(), sorted.end(), value) - sorted.begin());
  return {sorted.first(cut), sorted.subspan(cut)};
}

}  // namespace kolvi::util
