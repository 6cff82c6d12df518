// URLs as the handlers see them and their query values.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vorerero::http {

// Query values: a name (case-sensitive) maps to its values in order.
using Values = std::map<std::string, std::vector<std::string>>;

// The first value of name, or "" when absent or without values.
std::string ValuesGet(const Values& v, std::string_view name);
bool ValuesHas(const Values& v, std::string_view name);

// Parses a raw query ("a=1&b=%2F+x"): pairs split at "&", names and values
// percent-decoded with "+" as space. A pair whose escapes are malformed is
// skipped.
Values ParseQuery(std::string_view rawQuery);

// Percent-decodes a query component ("+" becomes a space); false when an
// escape is malformed.
bool QueryUnescape(std::string_view s, std::string& out);

// The request target: the decoded path and the raw query.
struct URL {
  std::string Path;
  std::string RawQuery;
  // The path as the client sent it, still percent-encoded (what version 2
  // signatures sign). Empty for a request not read from the wire.
  std::string RawPath;

  Values Query() const { return ParseQuery(RawQuery); }
};

}  // namespace vorerero::http
