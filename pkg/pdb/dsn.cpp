/*
 * Splits a PostgreSQL URL into a DSN and turns a DSN into libpq keyword pairs. ParseDSN sets up a
 * Source over the whole URL, then cuts views out of it: query, path, user part, host and port, and
 * last the options. The pieces have to stay views into that one buffer until a check is done,
 * because Source tells from their position whether a message may quote them. The first bad piece
 * ends the parse with an error.
 */
#include "pkg/pdb/dsn.h"

#include <fmt/format.h>

#include <charconv>

namespace vorerero::pdb {

namespace {

// Gives 0 to 15 for a hex digit in either case, or -1, which Unescape takes as a bad escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The URL being parsed and the part of it that may hold a password: from
// the scheme to the last '@'. A password with an unescaped '/', '?' or ':'
// makes the split go wrong, so any piece from there may be a piece of the
// password and is never shown in a message.
class Source {
 public:
  explicit Source(std::string_view url) : url_(url) {
    size_t at = url.rfind('@');
    // Without an '@' both bounds stay 0, so Showable accepts every piece of the URL.
    if (at == std::string_view::npos) return;
    size_t scheme = url.find("://");
    secret_begin_ = scheme == std::string_view::npos || scheme > at ? 0 : scheme + 3;
    secret_end_ = at;
  }

  // False for a piece (a view into the URL) that overlaps the secret part.
  bool Showable(std::string_view piece) const {
    // The offset comes from pointer subtraction, so piece has to point into url_; a decoded copy
    // has no position here.
    size_t begin = static_cast<size_t>(piece.data() - url_.data());
    return begin >= secret_end_ || begin + piece.size() <= secret_begin_;
  }
  // " \"piece\"" for a showable piece, else "".
  std::string Quoted(std::string_view piece) const { return Showable(piece) ? fmt::format(" {:?}", piece) : ""; }

  // Percent-decoding of a piece; '+' stays itself (it is literal outside
  // forms).
  Result<std::string> Unescape(std::string_view s) const {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '%') {
        out.push_back(s[i]);
        continue;
      }
      // Both digits must lie inside s: for "%4" at i = 0 the test is 2 < 2, so hi and lo become -1
      // and the escape is refused.
      int hi = i + 2 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return Unexpected(errors::Errorf("pdb: invalid URL escape{}", Quoted(s.substr(i, 3))));
      // "%40" gives 4 * 16 + 0 = 64, an '@'. The digits are then skipped, so decoded text is not
      // decoded a second time.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
    return out;
  }

 private:
  std::string_view url_;
  size_t secret_begin_ = 0, secret_end_ = 0;
};

// The whole text must be one number that fits T: "80x" leaves p short of the end, and 70000 is out
// of range for uint16_t, so both give nullopt.
template <class T>
std::optional<T> ParseNumber(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<DSN> ParseDSN(std::string_view url) {
  const Source src(url);
  DSN d;
  size_t colon = url.find("://");
  if (colon == std::string_view::npos)
    return Unexpected(errors::Errorf("pdb: invalid data source name: missing scheme"));
  std::string_view scheme = url.substr(0, colon);
  if (scheme != "postgres" && scheme != "postgresql") {
    if (!src.Showable(scheme)) return Unexpected(errors::New("pdb: invalid scheme"));
    return Unexpected(errors::Errorf("pdb: invalid scheme: {}", scheme));
  }
  std::string_view rest = url.substr(colon + 3);
  std::string_view query;
  // The query comes off before the path is looked for, so a '/' inside an option value does not
  // start the path.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view path;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    path = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  std::string_view authority = rest;
  // The last '@' ends the user part and the first ':' in it ends the user, so "u:a@b:c@h" gives
  // the password "a@b:c".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    std::string_view user = userinfo, password;
    bool has_password = false;
    if (size_t c = userinfo.find(':'); c != std::string_view::npos) {
      user = userinfo.substr(0, c);
      password = userinfo.substr(c + 1);
      has_password = true;
    }
    // Decoding comes after the split, so an escaped delimiter such as "%3A" stays part of the user
    // or password.
    VORERERO_TRY(std::string u, src.Unescape(user));
    // An empty user, as in ":pw@h", keeps the default set in DSN.
    if (!u.empty()) d.User = std::move(u);
    if (has_password) {
      VORERERO_TRY(d.Password, src.Unescape(password));
    }
  }
  std::string_view host = authority;
  if (size_t c = authority.find(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    auto port = ParseNumber<uint16_t>(authority.substr(c + 1));
    if (!port) return Unexpected(errors::Errorf("pdb: invalid port{}", src.Quoted(authority.substr(c + 1))));
    d.Port = *port;
  }
  if (host.empty()) host = "localhost";
  d.Host = std::string(host);
  VORERERO_TRY(d.Database, src.Unescape(path));
  if (d.Database.empty()) return Unexpected(errors::New("pdb: database name not provided"));

  // Each round takes one pair off the front. Empty pairs are skipped, and a repeated option
  // overwrites the earlier value.
  while (!query.empty()) {
    std::string_view pair = query;
    if (size_t amp = query.find('&'); amp != std::string_view::npos) {
      pair = query.substr(0, amp);
      query = query.substr(amp + 1);
    } else {
      query = {};
    }
    if (pair.empty()) continue;
    std::string_view key = pair, raw_value;
    if (size_t eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      raw_value = pair.substr(eq + 1);
    }
    // Only the value is decoded; the key is compared as written, so an escaped option name is
    // refused.
    VORERERO_TRY(const std::string value, src.Unescape(raw_value));
    if (key == "sslmode") {
      if (value == "disable") {
        d.TLS = false;
      } else if (value == "allow" || value == "prefer" || value == "require") {
        d.TLS = true;
      } else {
        // value is a decoded copy with no place in the URL, so raw_value is what gets tested.
        if (!src.Showable(raw_value)) return Unexpected(errors::New("pdb: sslmode is not supported"));
        return Unexpected(errors::Errorf("pdb: sslmode '{}' is not supported", value));
      }
    } else if (key == "application_name") {
      d.ApplicationName = value;
    } else if (key == "connect_timeout") {
      auto secs = ParseNumber<int>(value);
      if (!secs || *secs < 0)
        return Unexpected(errors::Errorf("pdb: invalid connect_timeout{}", src.Quoted(raw_value)));
      d.ConnectTimeoutSeconds = *secs;
    } else {
      // The key is not named here: after a '?' in the password it may be a piece of that password.
      return Unexpected(
          errors::New("pdb: options other than 'sslmode', 'application_name' and 'connect_timeout' are not supported"));
    }
  }
  return d;
}

detail::ConnParams DSN::ConnParams() const {
  detail::ConnParams p = {
      {"host", Host}, {"port", std::to_string(Port)},           {"dbname", Database},
      {"user", User}, {"sslmode", TLS ? "require" : "disable"},
  };
  // Unset optional settings are left out, which leaves them to libpq's own defaults. A timeout of
  // 0 counts as set and is passed on.
  if (!Password.empty()) p.emplace_back("password", Password);
  if (!ApplicationName.empty()) p.emplace_back("application_name", ApplicationName);
  if (ConnectTimeoutSeconds) p.emplace_back("connect_timeout", std::to_string(*ConnectTimeoutSeconds));
  return p;
}

}  // namespace vorerero::pdb
