/*
 * Implements set algebra, member filtering and mapping, and the JSON and text forms of a string
 * set. The underlying hash set has no fixed order, so both output forms go through ToSlice, which
 * sorts a copy; equal sets therefore give identical text. JSON is written by hand to control the
 * escaping, but read with nlohmann-json. The algebra methods start from an empty set or a copy and
 * leave both operands untouched.
 */
#include "s3client/pkg/set/string_set.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "pkg/base/utf8.h"

namespace s3client::set {

namespace {

// Appends s as a JSON string, escaping as a standard writer that also
// guards HTML: <, > and & become \u003c, \u003e, \u0026; U+2028 and U+2029
// are escaped too; invalid UTF-8 becomes \ufffd.
void appendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could turn negative and pass
    // the ASCII test below.
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            // The two hex digits are the halves of the byte: '<' is 0x3c, so kHex gives '3' and
            // then 'c'.
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t len = 0;
    char32_t cp = vorerero::utf8::DecodeRune(s.substr(i), len);
    // The length tells a bad byte from a genuine U+FFFD in the text, which takes three bytes and
    // is copied as it stands. Advancing by one byte lets decoding resume at the next one, so ff
    // followed by 'a' keeps the 'a'.
    if (cp == vorerero::utf8::RuneError && len == 1) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

// Names the JSON kind for the error of UnmarshalJSON. Strings are accepted before this is called,
// so what reaches the default branch is a number.
const char* jsonKind(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

}  // namespace

std::vector<std::string> StringSet::ToSlice() const {
  std::vector<std::string> out(members_.begin(), members_.end());
  std::sort(out.begin(), out.end());
  return out;
}

StringSet StringSet::FuncMatch(const std::function<bool(const std::string&, const std::string&)>& match,
                               const std::string& pattern) const {
  StringSet out;
  for (const auto& m : members_) {
    if (match(m, pattern)) out.Add(m);
  }
  return out;
}

StringSet StringSet::ApplyFunc(const std::function<std::string(const std::string&)>& fn) const {
  StringSet out;
  for (const auto& m : members_) out.Add(fn(m));
  return out;
}

bool StringSet::Equals(const StringSet& other) const {
  if (members_.size() != other.members_.size()) return false;
  // Members are unique, so once the sizes match, finding each member in the other set also rules
  // out extras there.
  return std::all_of(members_.begin(), members_.end(), [&](const std::string& m) { return other.Contains(m); });
}

StringSet StringSet::Intersection(const StringSet& other) const {
  StringSet out;
  for (const auto& m : members_) {
    if (other.Contains(m)) out.Add(m);
  }
  return out;
}

StringSet StringSet::Difference(const StringSet& other) const {
  StringSet out;
  for (const auto& m : members_) {
    if (!other.Contains(m)) out.Add(m);
  }
  return out;
}

StringSet StringSet::Union(const StringSet& other) const {
  StringSet out = *this;
  for (const auto& m : other.members_) out.Add(m);
  return out;
}

std::string StringSet::MarshalJSON() const {
  std::string out = "[";
  bool first = true;
  for (const auto& m : ToSlice()) {
    if (!first) out.push_back(',');
    first = false;
    appendJSONString(out, m);
  }
  out.push_back(']');
  return out;
}

vorerero::Error StringSet::UnmarshalJSON(std::string_view json) {
  // With exceptions turned off, bad text comes back as a discarded value, which must be tested
  // before any other use of j.
  nlohmann::json j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    return vorerero::errors::Errorf("invalid JSON text for a string set: {}", json);
  }
  if (j.is_null()) {
    members_.clear();
    return {};
  }
  // All elements are checked before members_ is touched, so ["a",1] falls through to the final
  // error with the old members intact. An empty array passes the check and gives the empty set.
  if (j.is_array() && std::all_of(j.begin(), j.end(), [](const nlohmann::json& e) { return e.is_string(); })) {
    std::unordered_set<std::string> next;
    for (const auto& e : j) next.insert(e.get<std::string>());
    members_ = std::move(next);
    return {};
  }
  if (j.is_string()) {
    members_ = {j.get<std::string>()};
    return {};
  }
  return vorerero::errors::Errorf("json: cannot unmarshal {} into value of type string", jsonKind(j));
}

// Members are joined without quotes or escapes, so {"a b"} and {"a", "b"} both read [a b]; use
// MarshalJSON where the text must be parsed again.
std::string StringSet::String() const { return fmt::format("[{}]", fmt::join(ToSlice(), " ")); }

}  // namespace s3client::set
