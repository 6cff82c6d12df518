// HTTP header fields: a name maps to its values in order. Names compare
// without regard to case, as HTTP field names do; the helpers below store a
// name in its canonical form so that replies carry one spelling.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vorerero::http {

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

// The canonical MIME form: the first letter and every letter after a hyphen
// upper case, the others lower case ("x-amz-meta-a" -> "X-Amz-Meta-A"). A
// name that is not a valid field name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Replaces every value of name (in any spelling) by value, stored under the
// canonical name.
void HeaderSet(Header& h, std::string_view name, std::string value);
// The same with several values (several header lines).
void HeaderSetValues(Header& h, std::string_view name, std::vector<std::string> values);
// Appends one value, keeping the spelling of an existing entry.
void HeaderAdd(Header& h, std::string_view name, std::string value);
void HeaderDel(Header& h, std::string_view name);

// RFC 7230 token: one or more of the visible ASCII characters other than
// the separators. Anything else cannot be sent as a field name.
bool ValidHeaderFieldName(std::string_view name);
// The value with every control character except horizontal tab removed, so
// that text from a request or from stored metadata cannot end the header
// line (CR, LF) and inject another.
std::string SanitizeHeaderValue(std::string_view value);

}  // namespace vorerero::http
