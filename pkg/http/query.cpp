#include "pkg/http/query.h"

namespace vorerero::http {

namespace {

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string ValuesGet(const Values& v, std::string_view name) {
  auto it = v.find(std::string(name));
  return it == v.end() || it->second.empty() ? std::string() : it->second.front();
}

bool ValuesHas(const Values& v, std::string_view name) { return v.contains(std::string(name)); }

bool QueryUnescape(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= s.size()) return false;
      int hi = hexVal(s[i + 1]), lo = hexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

Values ParseQuery(std::string_view rawQuery) {
  Values out;
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string name, value;
    if (!QueryUnescape(pair.substr(0, eq), name)) continue;
    if (eq != std::string_view::npos && !QueryUnescape(pair.substr(eq + 1), value)) continue;
    out[name].push_back(std::move(value));
  }
  return out;
}

}  // namespace vorerero::http
