// HTTP header fields: a name maps to its values in order. Names compare
// without regard to case, as HTTP field names do; the helpers below store a
// name in its canonical form so that replies carry one spelling.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/ascii.h"
#include "pkg/base/http_text.h"

namespace vorerero::http {

struct headerNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return ascii::Lower(x) < ascii::Lower(y); });
  }
};

using Header = std::map<std::string, std::vector<std::string>, headerNameLess>;

// The first value of name, or "" when absent.
inline std::string HeaderGet(const Header& h, std::string_view name) {
  auto it = h.find(name);
  return it == h.end() || it->second.empty() ? std::string() : it->second.front();
}

// The canonical MIME form ("x-amz-meta-a" -> "X-Amz-Meta-A"), shared with
// the S3 client.
using httptext::CanonicalHeaderKey;

// Replaces every value of name (in any spelling) by value, stored under the
// canonical name.
void HeaderSet(Header& h, std::string_view name, std::string value);
// The same with several values (several header lines).
void HeaderSetValues(Header& h, std::string_view name, std::vector<std::string> values);
// Appends one value, keeping the spelling of an existing entry.
void HeaderAdd(Header& h, std::string_view name, std::string value);
void HeaderDel(Header& h, std::string_view name);

// RFC 7230 token: anything else cannot be sent as a field name.
using httptext::ValidHeaderFieldName;
// The value with every control character except horizontal tab removed, so
// that text from a request or from stored metadata cannot end the header
// line (CR, LF) and inject another.
std::string SanitizeHeaderValue(std::string_view value);

}  // namespace vorerero::http
