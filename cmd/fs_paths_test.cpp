/*
 * Tests path joining, metadata key filtering, list membership and the regular-file check. The
 * first three compare values in memory; the last builds files and links in a temporary directory,
 * which it removes at the end.
 */
#include "cmd/fs_paths.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "cmd/metadata_keys.h"

namespace vorerero::cmd {
namespace {

// The cases pin the edges: a trailing slash survives only from the last element, so "a", "b", "//"
// gives "a/b/", while "a/" followed by "" gives "a".
TEST(PathJoin, Table) {
  struct Case {
    std::vector<std::string_view> in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"a", "b/"}, "a/b/"},
      {{"a/", ""}, "a"},
      {{"a", "..", "c"}, "c"},
      {{}, ""},
      {{"", ""}, ""},
      {{"a//b", "./c"}, "a/b/c"},
      {{"/", "a"}, "/a"},
      {{"buckets", "b", "notification.xml"}, "buckets/b/notification.xml"},
      {{"..", "a"}, "../a"},
      {{"a", ".."}, "."},
      {{"a", "b", "//"}, "a/b/"},
  };
  for (const Case& c : cases) EXPECT_EQ(pathJoin(c.in), c.want) << c.want;
}

TEST(CleanMetadataKeys, ExactNamesOnlyAndInputUntouched) {
  // Two keys differ only in case, which shows that just the exact spelling is dropped.
  const std::map<std::string, std::string> in = {{"Content-Type", "a"}, {"content-type", "b"}, {"X", "c"}};
  const std::vector<std::string_view> names = {"Content-Type"};
  auto out = cleanMetadataKeys(in, names);
  EXPECT_EQ(out, (std::map<std::string, std::string>{{"content-type", "b"}, {"X", "c"}}));
  EXPECT_EQ(in.size(), 3u);
}

TEST(Contains, ListsOfTheSameTypeOnly) {
  std::vector<std::string> names = {"a", "b"};
  EXPECT_TRUE(contains(names, std::string("b")));
  EXPECT_FALSE(contains(names, std::string("c")));
  // A value of another type, or a first argument that is no list, must give false rather than fail
  // to compile.
  EXPECT_FALSE(contains(names, 1));
  EXPECT_FALSE(contains(42, 42));
}

TEST(IsFile, RegularFilesOnlyFollowingLinks) {
  // The process ID in the name keeps simultaneous runs out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("isfile-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "f") << "x";
  std::filesystem::create_symlink(dir / "f", dir / "link");
  std::filesystem::create_symlink(dir / "missing", dir / "dangling");
  EXPECT_TRUE(isFile((dir / "f").string()));
  EXPECT_TRUE(isFile((dir / "link").string()));
  EXPECT_FALSE(isFile((dir / "dangling").string()));
  EXPECT_FALSE(isFile(dir.string()));
  // A device node exists and can be queried, but it is not a regular file.
  EXPECT_FALSE(isFile("/dev/null"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorerero::cmd
