/*
 * Reads and changes header maps through the canonical form of a name, so callers may use any
 * letter case. HeaderFold also reaches entries stored under another spelling.
 */
#include "s3client/pkg/http/header.h"

#include "pkg/base/ascii.h"

namespace s3client::http {

const std::vector<std::string>* HeaderValues(const Header& h, std::string_view name) {
  auto it = h.find(CanonicalHeaderKey(name));
  return it == h.end() ? nullptr : &it->second;
}

std::string HeaderGet(const Header& h, std::string_view name) {
  const auto* v = HeaderValues(h, name);
  // An absent name and one with an empty value list both give "".
  return v == nullptr || v->empty() ? std::string() : v->front();
}

void HeaderSet(Header& h, std::string_view name, std::string value) {
  h[CanonicalHeaderKey(name)] = {std::move(value)};
}

void HeaderAdd(Header& h, std::string_view name, std::string value) {
  h[CanonicalHeaderKey(name)].push_back(std::move(value));
}

void HeaderDel(Header& h, std::string_view name) { h.erase(CanonicalHeaderKey(name)); }

const std::vector<std::string>* HeaderFold(const Header& h, std::string_view name) {
  // The canonical spelling wins when several are present; otherwise the first match in map order
  // does.
  if (const auto* v = HeaderValues(h, name)) return v;
  for (const auto& [k, v] : h) {
    if (vorerero::ascii::EqualFold(k, name)) return &v;
  }
  return nullptr;
}

}  // namespace s3client::http
