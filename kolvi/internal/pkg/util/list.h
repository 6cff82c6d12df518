// List helpers of the decoder, over lists of chunk indices.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

namespace kolvi::util {

// The index of the first entry equal to value, or list.size() when none is.
std::int64_t Find(std::span<const std::int64_t> list, std::int64_t value);

// Cuts an ascending list before its first entry that is not below value:
// {entries < value, the rest}. With no entry reaching value, the whole list
// and an empty one.
std::pair<std::span<const std::int64_t>, std::span<const std::int64_t>> Split(std::span<const std::int64_t> sorted,
                                                                              std::int64_t value);

}  // namespace kolvi::util
