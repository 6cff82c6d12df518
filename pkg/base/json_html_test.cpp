/*
 * Checks exact output for ASCII, multi-byte, truncated and empty input.
 */
#include "pkg/base/json_html.h"

#include <gtest/gtest.h>

namespace vorerero::encoding {
namespace {

TEST(JSONHTMLEscapeTest, EscapesTheHTMLCharactersAndLineSeparators) {
  // U+202A shares its first two bytes with U+2028, so a match on that prefix alone would fail
  // here.
  const struct {
    std::string_view in, want;
  } cases[] = {
      {R"({"a":"<b>&</b>"})", R"({"a":"\u003cb\u003e\u0026\u003c/b\u003e"})"},
      {"\"\xe2\x80\xa8|\xe2\x80\xa9|\xe2\x80\xaa\"", "\"\\u2028|\\u2029|\xe2\x80\xaa\""},
      {"\"\xe2\x80\"", "\"\xe2\x80\""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(JSONHTMLEscape(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vorerero::encoding
