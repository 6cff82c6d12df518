// URLs as the handlers see them and their query values.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/http_text.h"

namespace vorerero::http {

// Query values: a name (case-sensitive) maps to its values in order.
using httptext::Values;

// The first value of name, or "" when absent or without values.
std::string ValuesGet(const Values& v, std::string_view name);
bool ValuesHas(const Values& v, std::string_view name);

// Parses a raw query: pairs split at "&" only (the core kit's codec, which
// the S3 client shares).
using httptext::ParseQuery;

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
