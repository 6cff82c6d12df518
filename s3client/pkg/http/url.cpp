/*
 * Parses URLs into decoded parts and writes them back in wire form. ParseURL cuts the text piece
 * by piece and stores RawPath when the default encoding of Path would not reproduce the input;
 * EscapedPath makes that choice in reverse for RequestURI and String. ResolveReference parses a
 * full reference afresh and joins other paths in encoded form onto a copy of the base. Code that
 * changes Path need not clear RawPath, since EscapedPath ignores one that no longer decodes to
 * Path.
 */
#include "s3client/pkg/http/url.h"

#include <algorithm>

#include "pkg/base/ascii.h"

namespace s3client::http {

namespace {

using vorerero::Result;
using vorerero::Unexpected;
namespace errors = vorerero::errors;

Result<std::string> unescape(std::string_view s, bool plusIsBlank) {
  size_t bad = 0;
  if (auto out = vorerero::httptext::Unescape(s, plusIsBlank, &bad)) return std::move(*out);
  // Quotes at most three bytes from the bad position, the length of one "%XX" escape.
  return Unexpected(errors::Errorf("invalid URL escape \"{}\"", s.substr(bad, 3)));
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
    // Refuses control bytes, blanks and the delimiters that end a host. The unsigned value
    // matters: bytes from 0x80 up would compare as negative where char is signed, and be refused.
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
    // Unsigned, so that the shift below gives an index from 0 to 15. Byte 0xE9 becomes "%E9": 0xE9
    // >> 4 is 14, "E", and 0xE9 & 0xF is 9.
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
    // The last colon must follow the bracket directly. "[::1]:80" has "]" at 4 and the colon at 5;
    // "[::1]:80:9" has its last colon at 8 and is refused for too many colons.
    if (end + 1 != colon) return fail(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = hp.substr(1, end - 1);
  } else {
    host = hp.substr(0, colon);
    // An IPv6 host without brackets ends up here: "::1:80" leaves "::1" as the host.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  std::string_view port = hp.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos || host.find_first_of("[]") != std::string_view::npos) {
    return fail("unexpected bracket in address");
  }
  // Either half may be empty: ":80" gives "" and "80", "h:" gives "h" and "".
  return std::pair{std::string(host), std::string(port)};
}

std::string URL::Hostname() const {
  std::string_view h = Host;
  if (!h.empty() && h[0] == '[') {
    size_t end = h.find(']');
    // For "[::1]:80" the bracket ends at 4, so three bytes from 1 give "::1". Without a closing
    // bracket the rest of the text is taken.
    return std::string(h.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = Host;
  size_t start = 0;
  if (!h.empty() && h[0] == '[') {
    // Starting at the bracket skips the colons inside an IPv6 address.
    start = h.find(']');
    if (start == std::string_view::npos) return "";
  }
  // Takes the first colon, so "h:1:80" yields "1:80", which ParseURL then refuses as a port that
  // is not all digits.
  size_t colon = h.find(':', start);
  return colon == std::string_view::npos ? "" : std::string(h.substr(colon + 1));
}

std::string URL::EscapedPath() const {
  if (!RawPath.empty()) {
    auto dec = PathUnescape(RawPath);
    // RawPath counts only while it still decodes to Path; after a change to Path alone the default
    // encoding is used.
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
  // Without this slash a relative path would run into the host name.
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
  // The fragment goes first, so a ":" or "?" inside it cannot be taken for the scheme's end or the
  // query's start.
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
  u.Scheme = vorerero::ascii::ToLower(rest.substr(0, colon));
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
  // Splits at the last "@", so "a@b@h" gives user "a@b" and host "h".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.User = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  if (!validHostChars(authority)) return fail("invalid character in host name");
  u.Host = std::string(authority);
  std::string port = u.Port();
  // A colon with nothing after it passes: the port is empty, the digit check holds for no
  // characters, and Host keeps the colon.
  if (!port.empty() || (!u.Host.empty() && u.Host.back() == ':')) {
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return fail(fmt::format("invalid port \":{}\" after host", port));
    }
  }
  auto decoded = PathUnescape(path);
  if (!decoded) return fail(decoded.error().Message());
  u.Path = std::move(*decoded);
  // "/a%2Fb" decodes to "/a/b", whose default encoding differs, so the original is kept. "/a%20b"
  // encodes back to itself and leaves RawPath empty.
  if (escapePath(u.Path) != path) u.RawPath = std::string(path);
  return u;
}

Result<URL> ResolveReference(const URL& base, std::string_view ref) {
  if (ref.find("://") != std::string_view::npos) return ParseURL(ref);
  URL u = base;
  u.Fragment.clear();
  // Such a reference names its own host, so it borrows just the scheme from base.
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
    // Replaces what follows the last slash: base "/a/b" and reference "c" give "/a/" + "c". With
    // no slash in the base, npos + 1 wraps to 0 and nothing of it is kept.
    path = b.substr(0, b.rfind('/') + 1) + std::string(r);
  }
  // Decoding after the join keeps an encoded "%2F" of either side distinct from a real separator
  // until RawPath is chosen below.
  VORERERO_TRY(auto decoded, PathUnescape(path));
  u.Path = std::move(decoded);
  u.RawPath = escapePath(u.Path) == path ? "" : path;
  return u;
}

}  // namespace s3client::http
