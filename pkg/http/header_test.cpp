/*
 * Checks the canonical spelling of names, that set, add and delete treat different spellings as
 * one entry, and that unfit names and control characters are caught.
 */
#include "pkg/http/header.h"

#include <gtest/gtest.h>

namespace vorerero::http {
namespace {

TEST(CanonicalHeaderKey, Forms) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"etag", "Etag"},
           {"x-amz-meta-colour", "X-Amz-Meta-Colour"},
           {"CONTENT-TYPE", "Content-Type"},
           {"x-amz-meta-a b", "x-amz-meta-a b"},      // not a token: unchanged
           {"x-amz-meta-\r\nx", "x-amz-meta-\r\nx"},  // not a token: unchanged
           {"-a", "-A"},
       }) {
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
  }
}

TEST(Header, SetReplacesEverySpellingUnderTheCanonicalName) {
  // ETag is stored as given, not in canonical form, so the test sees the key itself replaced.
  Header h{{"ETag", {"a", "b"}}};
  HeaderSet(h, "etag", "c");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h.begin()->first, "Etag");
  EXPECT_EQ(h.begin()->second, std::vector<std::string>{"c"});
  HeaderAdd(h, "ETAG", "d");
  EXPECT_EQ(h["Etag"], (std::vector<std::string>{"c", "d"}));
  HeaderDel(h, "eTaG");
  EXPECT_TRUE(h.empty());
}

TEST(Header, FieldNamesAndValuesCannotBreakTheHeaderBlock) {
  EXPECT_TRUE(ValidHeaderFieldName("X-Amz-Meta-Colour"));
  // The explicit length keeps the zero byte, which would otherwise end the literal.
  for (const std::string& bad :
       std::vector<std::string>{"", "a b", "a:b", "a\r\nb", "a\nb", std::string("a\0b", 3), "caf\xc3\xa9"}) {
    EXPECT_FALSE(ValidHeaderFieldName(bad)) << bad;
  }
  // Without CR and LF the remaining text stays part of one value.
  EXPECT_EQ(SanitizeHeaderValue("red\r\nSet-Cookie: x=1"), "redSet-Cookie: x=1");
  // NUL and 0x7f go; tab and the two UTF-8 bytes stay.
  EXPECT_EQ(SanitizeHeaderValue(std::string("a\0b\x7f\tc\xc3\xa9", 8)), "ab\tc\xc3\xa9");
}

}  // namespace
}  // namespace vorerero::http
