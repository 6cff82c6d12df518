#include "pkg/base/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace vorerero::ascii {
namespace {

TEST(Ascii, FoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"X-Amz-Storage-Class", "x-amz-storage-class", true},
      {"", "", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      // '@' and '`' sit next to the letters; a "subtract 32" fold confuses
      // them with '`' and '@'.
      {"@", "`", false},
      {"[", "{", false},
      // Bytes of other scripts stay as they are: Latin-1 'Ä' is not 'ä', and
      // the UTF-8 forms differ as well.
      {"\xC4", "\xE4", false},
      {"\xC3\x84", "\xC3\xA4", false},
      {"\xC3\xA4", "\xC3\xA4", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  EXPECT_EQ(ToLower("Content-MD5 \xC4"), "content-md5 \xC4");
  EXPECT_EQ(ToUpper("select \xE4z"), "SELECT \xE4Z");
}

TEST(Ascii, PrefixAndSuffix) {
  EXPECT_TRUE(HasPrefixFold("/VORERERO/app.JS", "/vorerero/"));
  EXPECT_TRUE(HasSuffixFold("/VORERERO/app.JS", ".js"));
  EXPECT_TRUE(HasPrefixFold("abc", ""));
  EXPECT_TRUE(HasSuffixFold("abc", ""));
  EXPECT_FALSE(HasPrefixFold("/vorerer", "/vorerero/"));
  EXPECT_FALSE(HasSuffixFold("js", ".js"));
  EXPECT_FALSE(HasPrefixFold("X-Amz-Meta\xC4", "x-amz-meta\xE4"));
}

}  // namespace
}  // namespace vorerero::ascii
