/*
 * Builds PostgreSQL array literals from id and text lists, and words the error of a failed read.
 */
#include "pkg/conf/query.h"

namespace vorerero::conf::detail {

std::string uuidArray(const std::vector<UUID>& ids) {
  std::string out = "{";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += ids[i].String();
  }
  return out + "}";
}

std::string textArray(const std::vector<std::string>& values) {
  std::string out = "{";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : values[i]) {
      // Inside quotes only these two need escaping: a"b becomes "a\"b", while commas, braces and
      // empty values survive as they are.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

Error selectFailed(const Error& err) { return errors::Errorf("SELECT query failed: {}", err); }

}  // namespace vorerero::conf::detail
