#include "s3client/pkg/http/url.h"

#include <algorithm>

namespace s3client::http {

namespace {

using vorerero::Result;
using vorerero::Unexpected;
namespace errors = vorerero::errors;

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> unescape(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return Unexpected(errors::Errorf("invalid URL escape \"{}\"", bad));
      }
      out.push_back(static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2])));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The default path encoding: unreserved characters and the sub-delimiters
// that a path may hold stay, everything else is escaped.
std::string escapePath(std::string_view p) {
  return Escape(p, [](unsigned char c) {
    return IsUnreserved(c) || std::string_view("/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

bool validHostChars(std::string_view h) {
  return std::all_of(h.begin(), h.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7F && c != '/' && c != '?' && c != '#' && c != '\\';
  });
}

}  // namespace

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

std::string Escape(std::string_view s, bool (*keep)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

Result<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }
Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, true); }

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) { return Unexpected(errors::Errorf("address {}: {}", hp, why)); };
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    if (end + 1 != colon) return fail(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = hp.substr(1, end - 1);
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  std::string_view port = hp.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos || host.find_first_of("[]") != std::string_view::npos) {
    return fail("unexpected bracket in address");
  }
  return std::pair{std::string(host), std::string(port)};
}

std::string URL::Hostname() const {
  std::string_view h = Host;
  if (!h.empty() && h[0] == '[') {
    size_t end = h.find(']');
    return std::string(h.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = Host;
  size_t start = 0;
  if (!h.empty() && h[0] == '[') {
    start = h.find(']');
    if (start == std::string_view::npos) return "";
  }
  size_t colon = h.find(':', start);
  return colon == std::string_view::npos ? "" : std::string(h.substr(colon + 1));
}

std::string URL::EscapedPath() const {
  if (!RawPath.empty()) {
    auto dec = PathUnescape(RawPath);
    if (dec && *dec == Path) return RawPath;
  }
  return escapePath(Path);
}

std::string URL::RequestURI() const {
  std::string uri = EscapedPath();
  if (uri.empty()) uri = "/";
  if (!RawQuery.empty()) uri += "?" + RawQuery;
  return uri;
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (!Scheme.empty() || !Host.empty() || !User.empty()) {
    out += "//";
    if (!User.empty()) out += User + "@";
    out += Host;
  }
  std::string p = EscapedPath();
  if (!p.empty() && p[0] != '/' && !Host.empty()) out.push_back('/');
  out += p;
  if (!RawQuery.empty()) out += "?" + RawQuery;
  if (!Fragment.empty()) out += "#" + Fragment;
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  auto fail = [&](std::string_view why) { return Unexpected(errors::Errorf("parse \"{}\": {}", text, why)); };
  URL u;
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.Fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail("missing protocol scheme");
  for (size_t i = 0; i < colon; ++i) {
    char c = rest[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return fail("first path segment in URL cannot contain colon");
  }
  u.Scheme = std::string(rest.substr(0, colon));
  std::transform(u.Scheme.begin(), u.Scheme.end(), u.Scheme.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  rest = rest.substr(colon + 1);
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("//")) return fail("not an absolute URL");
  rest = rest.substr(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.User = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  if (!validHostChars(authority)) return fail("invalid character in host name");
  u.Host = std::string(authority);
  std::string port = u.Port();
  if (!port.empty() || (!u.Host.empty() && u.Host.back() == ':')) {
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return fail(fmt::format("invalid port \":{}\" after host", port));
    }
  }
  auto decoded = PathUnescape(path);
  if (!decoded) return fail(decoded.error().Message());
  u.Path = std::move(*decoded);
  if (escapePath(u.Path) != path) u.RawPath = std::string(path);
  return u;
}

Result<URL> ResolveReference(const URL& base, std::string_view ref) {
  if (ref.find("://") != std::string_view::npos) return ParseURL(ref);
  URL u = base;
  u.Fragment.clear();
  if (ref.starts_with("//")) return ParseURL(base.Scheme + ":" + std::string(ref));
  std::string_view r = ref;
  u.RawQuery.clear();
  if (size_t h = r.find('#'); h != std::string_view::npos) r = r.substr(0, h);
  if (size_t q = r.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(r.substr(q + 1));
    r = r.substr(0, q);
  }
  std::string path;
  if (r.starts_with("/")) {
    path = std::string(r);
  } else if (r.empty()) {
    path = base.EscapedPath();
  } else {
    std::string b = base.EscapedPath();
    path = b.substr(0, b.rfind('/') + 1) + std::string(r);
  }
  VORERERO_TRY(auto decoded, PathUnescape(path));
  u.Path = std::move(decoded);
  u.RawPath = escapePath(u.Path) == path ? "" : path;
  return u;
}

Values ParseQuery(std::string_view raw) {
  Values v;
  while (!raw.empty()) {
    size_t sep = raw.find_first_of("&;");
    std::string_view pair = raw.substr(0, sep);
    raw = sep == std::string_view::npos ? std::string_view() : raw.substr(sep + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    v[*key].push_back(std::move(*value));
  }
  return v;
}

}  // namespace s3client::http
