/*
 * Parses properties text into a key-value map. LoadFile reads the whole file and hands it to
 * Parse, which gets joined lines from LogicalLines, splits each into key and value while the
 * escapes are still in place, and only then has Unescape decode both halves. That order matters,
 * because an escaped separator inside a key must not be taken for the real one. The first
 * malformed escape ends the parse with an error and no partial result.
 */
#include "pkg/properties/properties.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace vorerero::properties {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\f'; }

// Uses one to three bytes, enough for the four hex digits of an escape: 0xE9 becomes C3 A9.
void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Logical lines: comments dropped, continuations joined (the continued
// line's leading white space dropped). Escapes stay for Unescape.
std::vector<std::string> LogicalLines(std::string_view text) {
  std::vector<std::string> lines;
  std::string current;
  bool continuing = false;
  size_t pos = 0;
  // pos equals the size after a final newline; the empty line found then is skipped, or completes
  // a pending continuation.
  while (pos <= text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // CR LF is one line end. Left alone, the LF would begin an empty line and cut a continuation
    // short.
    if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++pos;
    size_t first = 0;
    while (first < line.size() && IsSpace(line[first])) ++first;
    line = line.substr(first);
    // While a continuation is pending, a line starting with '#' is part of the value, not a
    // comment.
    if (!continuing && (line.empty() || line[0] == '#' || line[0] == '!')) {
      if (end >= text.size()) break;
      continue;
    }
    size_t backslashes = 0;
    while (backslashes < line.size() && line[line.size() - 1 - backslashes] == '\\') ++backslashes;
    // Backslashes pair up as escapes, so only an odd count leaves one to continue the line: two at
    // the end are a literal backslash.
    continuing = backslashes % 2 == 1;
    current.append(line.substr(0, continuing ? line.size() - 1 : line.size()));
    if (!continuing) {
      lines.push_back(std::move(current));
      current.clear();
    }
    if (end >= text.size()) break;
  }
  // Keeps a last line that ends in a continuing backslash with no newline after it.
  if (!current.empty()) lines.push_back(std::move(current));
  return lines;
}

Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'u': {
        // i stands on the 'u', so the digits are at i + 1 to i + 4 and the last index must lie
        // inside s.
        if (i + 4 >= s.size()) return Unexpected(errors::New("properties: invalid unicode escape"));
        uint32_t cp = 0;
        for (size_t k = 1; k <= 4; ++k) {
          char h = s[i + k];
          int v = (h >= '0' && h <= '9')   ? h - '0'
                  : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                  : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                           : -1;
          if (v < 0) return Unexpected(errors::New("properties: invalid unicode escape"));
          cp = cp * 16 + static_cast<uint32_t>(v);
        }
        AppendUTF8(out, cp);
        i += 4;
        break;
      }
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> Properties::Get(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

Result<Properties> Parse(std::string_view text) {
  Properties props;
  for (const std::string& line : LogicalLines(text)) {
    size_t i = 0;
    while (i < line.size() && line[i] != '=' && line[i] != ':' && !IsSpace(line[i])) {
      // Steps over the escaped character so that it cannot end the key. The std::min calls below
      // keep substr in bounds should i pass the end.
      if (line[i] == '\\') ++i;
      ++i;
    }
    std::string_view raw_key = std::string_view(line).substr(0, std::min(i, line.size()));
    while (i < line.size() && IsSpace(line[i])) ++i;
    // Takes at most one separator: "a = = b" gives the value "= b".
    if (i < line.size() && (line[i] == '=' || line[i] == ':')) ++i;
    while (i < line.size() && IsSpace(line[i])) ++i;
    VORERERO_TRY(std::string key, Unescape(raw_key));
    VORERERO_TRY(std::string value, Unescape(std::string_view(line).substr(std::min(i, line.size()))));
    props.Set(std::move(key), std::move(value));
  }
  return props;
}

Result<Properties> LoadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Unexpected(errors::Errorf("properties: open {}: {}", path, std::strerror(errno)));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Unexpected(errors::Errorf("properties: read {}", path));
  return Parse(buf.str());
}

}  // namespace vorerero::properties
