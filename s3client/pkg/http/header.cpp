#include "s3client/pkg/http/header.h"

namespace s3client::http {

namespace {

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  static constexpr std::string_view kOther = "!#$%&'*+-.^_`|~";
  return kOther.find(c) != std::string_view::npos;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    if (!isTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

const std::vector<std::string>* HeaderValues(const Header& h, std::string_view name) {
  auto it = h.find(CanonicalHeaderKey(name));
  return it == h.end() ? nullptr : &it->second;
}

std::string HeaderGet(const Header& h, std::string_view name) {
  const auto* v = HeaderValues(h, name);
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
  if (const auto* v = HeaderValues(h, name)) return v;
  for (const auto& [k, v] : h) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; same && i < k.size(); ++i) same = lower(k[i]) == lower(name[i]);
    if (same) return &v;
  }
  return nullptr;
}

}  // namespace s3client::http
