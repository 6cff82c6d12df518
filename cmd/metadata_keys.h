// Filtering of metadata maps and membership of lists.
#pragma once

#include <algorithm>
#include <map>
#include <ranges>
#include <span>
#include <string>
#include <string_view>

namespace vorerero::cmd {

// A new map of the entries of metadata whose key is none of keyNames,
// compared as the map compares its keys (exact for a plain map, without
// regard to case for Metadata).
template <class Map>
Map cleanMetadataKeys(const Map& metadata, std::span<const std::string_view> keyNames) {
  Map out = metadata;
  for (std::string_view name : keyNames) out.erase(std::string(name));
  return out;
}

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
