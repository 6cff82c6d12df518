// Request and response header fields as the object layer passes them on:
// a name maps to its values in order. Names compare without regard to case,
// as HTTP field names do.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vorerero::cmd {

struct headerNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
      return lower(x) < lower(y);
    });
  }
};

using Header = std::map<std::string, std::vector<std::string>, headerNameLess>;

// The first value of name, or "" when absent.
inline std::string HeaderGet(const Header& h, std::string_view name) {
  auto it = h.find(name);
  return it == h.end() || it->second.empty() ? std::string() : it->second.front();
}

}  // namespace vorerero::cmd
