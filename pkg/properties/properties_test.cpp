/*
 * Parses one text that mixes separators, comments, a continuation, escapes, CRLF and a repeated
 * key, then looks up the results. A second test covers input that must be refused.
 */
#include "pkg/properties/properties.h"

#include <gtest/gtest.h>

namespace vorerero::properties {
namespace {

TEST(PropertiesTest, ParsesTheFormsOfTheFormat) {
  auto p = Parse(
      "# comment\n"
      "! another comment\n"
      "dsn = postgres://u:p@h/db\n"
      "secrets.postgres.masterPassphrase=s3cr:et = x\n"
      "colon: value\n"
      "space value two\n"
      "   indented =  lead\n"
      "multi = one \\\n"
      "        two\n"
      "escaped\\ key = tab\\there\\u00e9\n"
      "empty =\n"
      "crlf = yes\r\n"
      "dup = first\n"
      "dup = second");
  // Stops the test on failure, since the lookups below dereference p.
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  // The optional keeps an empty value apart from an absent key.
  struct Case {
    const char* key;
    std::optional<std::string> want;
  } cases[] = {
      {"dsn", "postgres://u:p@h/db"},
      {"secrets.postgres.masterPassphrase", "s3cr:et = x"},
      {"colon", "value"},
      {"space", "value two"},
      {"indented", "lead"},
      {"multi", "one two"},
      {"escaped key", "tab\there\xc3\xa9"},
      {"empty", ""},
      {"crlf", "yes"},
      {"dup", "second"},
      {"# comment", std::nullopt},
      {"missing", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(p->Get(c.key), c.want) << c.key;
}

TEST(PropertiesTest, BadEscapeAndMissingFileAreErrors) {
  // The first value runs out of digits and the second has four characters that are not hex, so
  // they reach different checks.
  EXPECT_FALSE(Parse("k = \\u12").has_value());
  EXPECT_FALSE(Parse("k = \\uzzzz").has_value());
  EXPECT_FALSE(LoadFile("/nonexistent/vorerero.properties").has_value());
}

}  // namespace
}  // namespace vorerero::properties
