#include "pkg/http/header.h"

namespace vorerero::http {

namespace {

bool isTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
    case '{':
    case '}':
      return false;
    default:
      return true;
  }
}

}  // namespace

bool ValidHeaderFieldName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

std::string CanonicalHeaderKey(std::string_view name) {
  if (!ValidHeaderFieldName(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string SanitizeHeaderValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7f) continue;
    out.push_back(c);
  }
  return out;
}

void HeaderSetValues(Header& h, std::string_view name, std::vector<std::string> values) {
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
