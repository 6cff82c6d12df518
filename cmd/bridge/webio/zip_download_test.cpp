/*
 * Runs zipEntryName over a table of keys, prefixes and version ids, each with the entry name it
 * must give. The rows cover prefix removal, the place of the version mark, dropped empty and "."
 * elements, and names refused for a ".." under either separator or for having nothing left.
 */
#include "cmd/bridge/webio/zip_download.h"

#include <gtest/gtest.h>

namespace vorerero::bridge::webio {
namespace {

TEST(ZipEntryNameTest, NamesStayInsideTheExtractionDirectory) {
  struct Case {
    const char* key;
    const char* prefix;
    const char* version;
    const char* want;  // nullptr: cannot be stored
  } cases[] = {
      {"docs/a.txt", "docs/", "", "a.txt"},
      {"docs/a.txt", "docs", "", "a.txt"},  // the prefix without "/" leaves "/a.txt"
      {"other/a.txt", "docs/", "", "other/a.txt"},
      {"p/docs/deep/x.pdf", "p/", "", "docs/deep/x.pdf"},
      {"photo.jpg", "", "r2", "photo(r2).jpg"},
      {"README", "", "r2", "README(r2)"},
      {"dir.d/file", "", "r2", "dir.d/file(r2)"},  // the mark goes in the last element only
      {"a.tar.gz", "", "v1", "a.tar(v1).gz"},
      {"/abs", "", "", "abs"},
      {"//abs/x", "", "", "abs/x"},
      {"a/./b", "", "", "a/b"},
      {"./a", "", "", "a"},
      {"a//b", "", "", "a/b"},
      {"folder/", "", "", "folder/"},
      {"folder/", "", "v1", "folder(v1)/"},
      {"../x", "", "", nullptr},
      {"a/../../x", "", "", nullptr},
      {"a/..", "", "", nullptr},
      {"..\\x", "", "", nullptr},
      {"a\\..\\..\\x", "", "", nullptr},
      {"docs/", "docs/", "", nullptr},  // nothing left to name
      {"/", "", "", nullptr},
      {"./", "", "", nullptr},
      {"..a/b..", "", "", "..a/b.."},
  };
  for (const Case& c : cases) {
    auto got = zipEntryName(c.key, c.prefix, c.version);
    // A null want expects a refusal; the name that came back instead is printed when there is one.
    if (!c.want) {
      EXPECT_FALSE(got) << c.key << " -> " << (got ? *got : "");
      continue;
    }
    // ASSERT ends the test here, as the next line reads the result's value.
    ASSERT_TRUE(got) << c.key << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.key;
  }
}

}  // namespace
}  // namespace vorerero::bridge::webio
