/*
 * Checks the extension lookup against fixed examples, then checks the form of the table's own
 * entries, on which the lookup relies.
 */
#include "pkg/mimedb/mimedb.h"

#include <gtest/gtest.h>

#include <regex>

#include "pkg/mimedb/table.h"

namespace vorerero::mimedb {
namespace {

TEST(TypeByExtension, Lookups) {
  struct Case {
    std::string ext, want;
  };
  // "..jpg" keeps a dot after the first is stripped, and "tar.gz" is not cut down to "gz"; both
  // get the default because table keys hold no dot.
  std::vector<Case> cases = {
      {"", "application/octet-stream"},
      {".", "application/octet-stream"},
      {"jpg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {"JPG", "image/jpeg"},
      {".JpG", "image/jpeg"},
      {"..jpg", "application/octet-stream"},
      {"tar.gz", "application/octet-stream"},
      {"gz", "application/gzip"},
      {"xml", "text/xml"},
      {"xsd", "application/xml"},
      {"ts", "video/mp2t"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"123", "application/vnd.lotus-1-2-3"},
      {"webmanifest", "application/manifest+json"},
      {"bmp", "image/x-ms-bmp"},
      {"c", "text/x-c"},
      {"nosuchext", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(TypeByExtension(c.ext), c.want) << c.ext;
}

TEST(MimeDBTest, TypeByExtension) {
  const struct {
    const char* ext;
    const char* type;
  } cases[] = {
      {"", "application/octet-stream"},
      {".", "application/octet-stream"},
      {"jpg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".JPG", "image/jpeg"},
      {"..jpg", "application/octet-stream"},
      {"tar.gz", "application/octet-stream"},
      {"gz", "application/gzip"},
      {"xml", "text/xml"},
      {"ts", "video/mp2t"},
      {"unknownext", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(TypeByExtension(c.ext), c.type) << c.ext;
}

// The lookup lower-cases its input, so a key with a capital letter or a dot could never be found.
TEST(MimeTypeTable, KeysFollowTheRules) {
  const std::regex key("[a-z0-9_-]{1,24}");
  // Exactly one slash, with text on both sides.
  const std::regex type("[^/]+/[^/]+");
  std::string singles;
  for (const auto& [k, v] : mimeTypeTable()) {
    EXPECT_TRUE(std::regex_match(std::string(k), key)) << k;
    EXPECT_TRUE(std::regex_match(std::string(v), type)) << k << " " << v;
    if (k.size() == 1) singles += k;
  }
  // An unordered map has no fixed iteration order, so the letters are sorted before comparing. A
  // new one-letter extension must be added to this string too.
  std::sort(singles.begin(), singles.end());
  EXPECT_EQ(singles, "cfhpst");
}

}  // namespace
}  // namespace vorerero::mimedb
