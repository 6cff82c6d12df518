/*
 * Turns a log entry into one line of text, either a JSON object or tab-separated console columns.
 * Both encoders append to a single string and share the helpers for level, time and fields.
 * Messages, keys and string values pass through appendEscaped, so a line break inside them cannot
 * split the entry. The Encoding picks the level's case and the time format, not the layout.
 */
#include "cmd/logger/entry.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <type_traits>
#include <variant>

#include "pkg/base/encoding.h"

namespace vorerero::logger {

namespace {

// Text with control characters escaped and malformed UTF-8 replaced by
// U+FFFD, so an entry stays one line (and valid JSON) whatever a client put
// into it. Quotes and backslashes are escaped only inside a JSON string.
void appendEscaped(std::string& out, std::string_view s, bool json) {
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s.front());
    // A length of 0 marks a malformed sequence. Only one byte is dropped for it, so decoding
    // resumes at the very next byte and valid text after a stray byte survives.
    size_t n = encoding::UTF8SequenceLen(s, 0);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(1);
      continue;
    }
    // Looking at the first byte is enough: the lead byte of a multi-byte sequence is above 0x7F
    // and matches none of these cases.
    switch (c) {
      case '"':
        out += json ? "\\\"" : "\"";
        break;
      case '\\':
        out += json ? "\\\\" : "\\";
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
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.append(s.substr(0, n));
        }
    }
    s.remove_prefix(n);
  }
}

void appendJSONString(std::string& out, std::string_view s) {
  out += '"';
  appendEscaped(out, s, true);
  out += '"';
}

// Numbers and flags stay JSON numbers and booleans; a non-finite double,
// which JSON cannot carry, is written as its text.
void appendValue(std::string& out, const LogValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          appendJSONString(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          if (std::isfinite(x)) {
            out += fmt::format("{}", x);
          } else {
            appendJSONString(out, fmt::format("{}", x));
          }
        } else {
          out += fmt::format("{}", x);
        }
      },
      v);
}

void appendFields(std::string& out, const std::vector<LogField>& fields) {
  for (const auto& f : fields) {
    out += ',';
    appendJSONString(out, f.Key);
    out += ':';
    appendValue(out, f.Val);
  }
}

// The fraction is padded to six digits to keep its place value: 1000042 microseconds give
// 1.000042, not 1.42.
std::string epochSeconds(std::chrono::system_clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  return fmt::format("{}.{:06}", us / 1000000, us % 1000000);
}

// 2021-07-31T14:03:09.123+0200 in local time.
std::string iso8601(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  // The tm holds whole seconds only, so the milliseconds come from the time point itself:
  // 1627732989123 % 1000 = 123.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &local);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}{}", local, ms, zone);
}

std::string timeText(const Entry& e, Encoding enc) {
  return enc == Encoding::Production ? epochSeconds(e.time) : iso8601(e.time);
}

std::string levelText(Level l, Encoding enc) {
  std::string name(LevelName(l));
  if (enc == Encoding::Development) {
    // Plain ASCII arithmetic, 'd' (100) - 97 + 65 = 'D' (68). It holds because LevelName returns
    // nothing but lower-case letters; a digit or hyphen in a name would be garbled.
    for (char& c : name) c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

}  // namespace

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
    case Level::DPanic:
      return "dpanic";
    case Level::Panic:
      return "panic";
    case Level::Fatal:
      return "fatal";
  }
  // Reached only by a value outside the enumeration, such as one cast from an integer.
  return "info";
}

std::atomic<Level>& processLogLevel() {
  static std::atomic<Level> level{Level::Info};
  return level;
}

std::string EncodeJSON(const Entry& e, Encoding enc) {
  std::string out = "{\"level\":";
  appendJSONString(out, levelText(e.level, enc));
  out += ",\"ts\":";
  if (enc == Encoding::Production) {
    out += epochSeconds(e.time);
  } else {
    appendJSONString(out, iso8601(e.time));
  }
  out += ",\"msg\":";
  appendJSONString(out, e.message);
  // The object already holds "msg", so the comma that appendFields puts before each field is
  // wanted here.
  if (e.fields) appendFields(out, *e.fields);
  out += "}\n";
  return out;
}

std::string EncodeConsole(const Entry& e, Encoding enc) {
  std::string out = timeText(e, enc);
  out += '\t';
  out += levelText(e.level, enc);
  out += '\t';
  appendEscaped(out, e.message, false);
  if (e.fields && !e.fields->empty()) {
    std::string obj = "{";
    appendFields(obj, *e.fields);
    obj.erase(1, 1);  // the first field's leading comma
    obj += '}';
    out += '\t';
    out += obj;
  }
  out += '\n';
  return out;
}

}  // namespace vorerero::logger
