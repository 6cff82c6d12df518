// Filtering of metadata maps and membership of lists.
#pragma once

#include <algorithm>
#include <map>
#include <ranges>
#include <span>
#include <string>
#include <string_view>

namespace vorerero::cmd {

// A new map of the entries of metadata whose key is none of keyNames
// (exact, case-sensitive).
std::map<std::string, std::string> cleanMetadataKeys(const std::map<std::string, std::string>& metadata,
                                                     std::span<const std::string_view> keyNames);

// True when list holds an element equal to value (same type, equal content).
template <class List, class T>
bool contains(const List& list, const T& value) {
  if constexpr (std::ranges::range<List>) {
    if constexpr (std::same_as<std::ranges::range_value_t<List>, T>) {
      return std::ranges::find(list, value) != std::ranges::end(list);
    } else {
      return false;
    }
  } else {
    return false;
  }
}

}  // namespace vorerero::cmd
