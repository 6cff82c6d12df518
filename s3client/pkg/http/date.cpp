/*
 * Passes both directions to the core kit's HTTP date functions and turns a failed parse into an
 * error quoting the text and the expected layout.
 */
#include "s3client/pkg/http/date.h"

#include "pkg/base/http_text.h"

namespace s3client::http {

std::string FormatHTTPDate(Time t) { return vorerero::httptext::FormatDate(t); }

vorerero::Result<Time> ParseHTTPDate(std::string_view text) {
  if (auto t = vorerero::httptext::ParseDate(text)) return *t;
  return vorerero::Unexpected(
      vorerero::errors::Errorf("parsing time \"{}\" as \"Mon, 02 Jan 2006 15:04:05 GMT\": cannot parse", text));
}

}  // namespace s3client::http
