// URLs and query values of the S3 client's requests.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/http_text.h"

namespace s3client::http {

// Query parameters: name to values in order; names sort by bytes.
using vorerero::httptext::Values;

// A parsed absolute URL. Path is decoded; RawPath keeps the encoded form
// it was parsed from when that differs from the default encoding.
struct URL {
  std::string Scheme;
  std::string User;  // user information before "@", as written
  std::string Host;  // host with optional ":port"
  std::string Path;
  std::string RawPath;
  std::string RawQuery;
  std::string Fragment;

  bool empty() const {
    return Scheme.empty() && User.empty() && Host.empty() && Path.empty() && RawQuery.empty() && Fragment.empty();
  }
  // The host without its port (and without the brackets of an IPv6 host).
  std::string Hostname() const;
  // The port, or "".
  std::string Port() const;
  // The path as it goes on the wire.
  std::string EscapedPath() const;
  // The request target: escaped path (at least "/") and "?query".
  std::string RequestURI() const;
  std::string String() const;
};

// Parses an absolute URL ("scheme://host[:port][/path][?query][#fragment]").
vorerero::Result<URL> ParseURL(std::string_view text);
// Resolves a reference (a Location header) against base.
vorerero::Result<URL> ResolveReference(const URL& base, std::string_view ref);

// Splits "host:port"; fails on a missing port separator, on several colons
// outside brackets, and on bracket misuse.
vorerero::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// Percent-encodes every byte for which keep is false ("%" and two
// upper-case hex digits).
std::string Escape(std::string_view s, bool (*keep)(unsigned char));
// Letters, digits and "-", "_", ".", "~" (RFC 3986 unreserved).
bool IsUnreserved(unsigned char c);

// Percent-decoding; a query unescape also reads "+" as a blank.
vorerero::Result<std::string> PathUnescape(std::string_view s);
vorerero::Result<std::string> QueryUnescape(std::string_view s);

// Pairs separated by "&" only (the server splits the same way, so a
// signature covers the pairs it checks), "+" read as a blank, escapes
// decoded; a pair that cannot be decoded is dropped.
using vorerero::httptext::ParseQuery;

}  // namespace s3client::http
