/*
 * Edits header maps so that each name stays one entry, and strips control characters from values.
 */
#include "pkg/http/header.h"

namespace vorerero::http {

std::string SanitizeHeaderValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // Plain char may be signed; without the cast UTF-8 bytes could fall below 0x20 and be dropped.
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7f) continue;
    out.push_back(c);
  }
  return out;
}

void HeaderSetValues(Header& h, std::string_view name, std::vector<std::string> values) {
  // Erased first, because emplace would leave an existing key with its old spelling and values.
  h.erase(std::string(name));
  h.emplace(CanonicalHeaderKey(name), std::move(values));
}

void HeaderSet(Header& h, std::string_view name, std::string value) { HeaderSetValues(h, name, {std::move(value)}); }

void HeaderAdd(Header& h, std::string_view name, std::string value) {
  auto it = h.find(name);
  if (it == h.end()) it = h.emplace(CanonicalHeaderKey(name), std::vector<std::string>{}).first;
  it->second.push_back(std::move(value));
}

void HeaderDel(Header& h, std::string_view name) { h.erase(std::string(name)); }

}  // namespace vorerero::http
