/*
 * Looks up and decodes query values through the shared codec.
 */
#include "pkg/http/query.h"

namespace vorerero::http {

std::string ValuesGet(const Values& v, std::string_view name) {
  auto it = v.find(std::string(name));
  return it == v.end() || it->second.empty() ? std::string() : it->second.front();
}

bool ValuesHas(const Values& v, std::string_view name) { return v.contains(std::string(name)); }

bool QueryUnescape(std::string_view s, std::string& out) {
  auto decoded = httptext::Unescape(s, true);
  // A malformed escape empties out, so no earlier value is left in it.
  out = decoded ? std::move(*decoded) : std::string();
  return decoded.has_value();
}

}  // namespace vorerero::http
