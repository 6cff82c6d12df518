/*
 * Scans the text once byte by byte, swapping five characters for escapes and copying other bytes
 * unchanged.
 */
#include "pkg/base/json_html.h"

namespace vorerero::encoding {

std::string JSONHTMLEscape(std::string_view json) {
  constexpr std::string_view kLineSep = "\xe2\x80\xa8", kParaSep = "\xe2\x80\xa9";
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    const std::string_view rest = json.substr(i);
    if (rest[0] == '<') {
      out += "\\u003c";
    } else if (rest[0] == '>') {
      out += "\\u003e";
    } else if (rest[0] == '&') {
      out += "\\u0026";
    } else if (rest.starts_with(kLineSep) || rest.starts_with(kParaSep)) {
      out += rest.starts_with(kLineSep) ? "\\u2028" : "\\u2029";
      // Both separators take three bytes in UTF-8: two are skipped here and the loop's increment
      // skips the third.
      i += 2;
    } else {
      out.push_back(rest[0]);
    }
  }
  return out;
}

}  // namespace vorerero::encoding
