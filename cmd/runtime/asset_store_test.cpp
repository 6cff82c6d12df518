/*
 * Exercises the asset store against a small fixed table: exact-name lookups, file details,
 * directory listings, and the hand-over of the files below "dist" to the file server. The first
 * and third are tables of cases in which an empty expected value stands for a lookup that must
 * fail. The last test goes through the process-wide asset table and empties it again.
 */
#include "cmd/runtime/asset_store.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vorerero::cmd {
namespace {

using std::chrono::sys_seconds;

class AssetStoreTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, so built and files have to stay above
  // store, which is constructed from them.
  const sys_seconds built{std::chrono::seconds(1'700'000'000)};
  // The font entry gives its length explicitly; taken as a plain C string it would end at the
  // leading zero byte and be empty.
  const std::vector<embeddedFile> files{{"dist/index.html", "<html>shell</html>"},
                                        {"dist/index.1a2b.css", "body{}"},
                                        {"dist/index.js", "run()"},
                                        {"dist/static/logo.svg", "<svg/>"},
                                        {"dist/static/font.woff", std::string_view("\0\1", 2)}};
  const assetStore store{files, built};
};

// Lets the listing test compare names without depending on the order AssetDir returns them in.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(AssetStoreTest, AssetNamesAreExact) {
  struct Case {
    std::string path;
    std::string want;  // "" for not found
  };
  const Case cases[] = {
      {"dist/index.html", "<html>shell</html>"},
      {"dist\\index.html", "<html>shell</html>"},  // a backslash is a slash
      {"dist\\static\\logo.svg", "<svg/>"},
      {"dist/static/font.woff", std::string("\0\1", 2)},  // bytes as stored
      {"/dist/index.html", ""},                           // no leading "/"
      {"dist/index.html/", ""},                           // no trailing "/"
      {"dist//index.html", ""},
      {"dist/./index.html", ""},  // no "." or ".." handling
      {"dist/static/../index.html", ""},
      {"Dist/index.html", ""},  // case counts
      {"dist", ""},             // a directory is no asset
      {"dist/static", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = store.Asset(c.path);
    auto info = store.AssetInfo(c.path);
    // ASSERT stops the test before error() or the value is read from a result of the wrong kind.
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      // The two lookups differ in the first word of the message, and both repeat the path as it
      // was asked for.
      EXPECT_EQ(got.error().Message(), "Asset " + c.path + " not found");
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().Message(), "AssetInfo " + c.path + " not found");
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
      ASSERT_TRUE(info);
      EXPECT_EQ(info->Size(), static_cast<int64_t>(c.want.size()));
    }
  }
}

TEST_F(AssetStoreTest, InfoDescribesAFile) {
  auto info = store.AssetInfo("dist\\index.html");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Name(), "dist/index.html");  // the stored name, not the one asked for
  // 6 characters of opening tag, 5 of text and 7 of closing tag.
  EXPECT_EQ(info->Size(), 18);
  EXPECT_EQ(info->Mode(), 0664u);
  EXPECT_FALSE(info->IsDir());
  EXPECT_EQ(info->ModTime(), built);
}

TEST_F(AssetStoreTest, DirListsChildrenOfDirectoriesOnly) {
  struct Case {
    std::string path;
    std::vector<std::string> want;  // empty for not found
  };
  const Case cases[] = {
      {"", {"dist"}},
      {"dist", {"index.1a2b.css", "index.html", "index.js", "static"}},
      {"dist/static", {"font.woff", "logo.svg"}},
      {"dist\\static", {"font.woff", "logo.svg"}},
      {"dist/", {}},  // the empty last component names nothing
      {"/dist", {}},
      {"dist/static/", {}},
      {"dist/index.html", {}},  // a file has no children
      {"dist/missing", {}},
      {"static", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = store.AssetDir(c.path);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "Asset " + c.path + " not found");
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(sorted(*got), c.want);
    }
  }
}

TEST_F(AssetStoreTest, FilesBelowFeedTheFileServer) {
  auto below = store.FilesBelow("dist");
  // Every file of the fixture lies under "dist", so none may be dropped.
  ASSERT_EQ(below.size(), files.size());
  EXPECT_EQ(below.at("index.html"), "<html>shell</html>");
  EXPECT_EQ(below.at("static/font.woff"), std::string("\0\1", 2));
  // Installed, the directory's index document answers "/".
  setEmbeddedAssets(std::move(below));
  // fs is taken while the files are installed, so emptying the table on the next line does not
  // affect it, and later tests start without leftovers.
  auto fs = assetFS();
  setEmbeddedAssets({});
  auto shell = fs.Open("/");
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->Data, "<html>shell</html>");
}

}  // namespace
}  // namespace vorerero::cmd
