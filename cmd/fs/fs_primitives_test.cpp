/*
 * Runs the primitives against real files in a temporary directory and compares the exact storage
 * errors they return. Most tests build a small tree with writeFile, call one operation and then
 * look at the disk to see what it left. The tests that create a file or validate a root also need
 * the temporary volume to pass the 900 MiB checks.
 */
#include "cmd/fs/fs_primitives.h"

#include <gtest/gtest.h>

#include "cmd/errors/storage_errors.h"
#include "cmd/fs/testing/store_fixture.h"

namespace vorerero::cmd::fs {
namespace {

class PrimitivesTest : public testing::TempDirTest {};

// The limit sits between 255 and 256 bytes and holds for a segment in any position, also after
// "\". The 100 short segments make a 600-byte path that passes, since the total is not limited.
TEST(PathLengthTest, Segments) {
  const struct {
    std::string path;
    bool ok;
  } cases[] = {{std::string(255, 'a'), true},
               {std::string(256, 'a'), false},
               {"x/" + std::string(256, 'a') + "/y", false},
               {"x\\" + std::string(256, 'a'), false},
               {[] {
                  std::string s;
                  for (int i = 0; i < 100; ++i) s += "short/";
                  return s;
                }(),
                true},
               {"/", true},
               {"", true}};
  // Prints the length on failure, because the paths themselves are too long to read.
  for (const auto& c : cases) EXPECT_EQ(!checkPathLength(c.path), c.ok) << c.path.size();
}

TEST_F(PrimitivesTest, StatKinds) {
  testing::writeFile(dir_ / "f", "x");
  EXPECT_EQ(fsStatFile(ctx_, p("")).error(), errFileNotFound);  // a directory
  EXPECT_EQ(fsStatDir(ctx_, p("f")).error(), errFileNotFound);
  // A file in the middle of the path makes stat fail with ENOTDIR, which is translated to the same
  // error as a missing file.
  EXPECT_EQ(fsStatFile(ctx_, p("f/under")).error(), errFileNotFound);
  EXPECT_EQ(fsStatVolume(ctx_, p("missing")).error(), errVolumeNotFound);
  EXPECT_EQ(fsStatVolume(ctx_, p("f")).error(), errVolumeAccessDenied);
  EXPECT_EQ(fsStat(ctx_, "").error(), errBadArguments);
}

TEST_F(PrimitivesTest, DirectoriesMadeAndRemoved) {
  EXPECT_FALSE(fsMkdir(ctx_, p("d")));
  EXPECT_EQ(fsMkdir(ctx_, p("d")), errVolumeExists);
  testing::writeFile(dir_ / "d/x", "x");
  EXPECT_EQ(fsRemoveDir(ctx_, p("d")), errVolumeNotEmpty);
  EXPECT_EQ(fsRemoveDir(ctx_, p("none")), errVolumeNotFound);
  EXPECT_FALSE(fsRemoveAll(ctx_, p("d")));
  // The second call finds nothing and succeeds, which shows that removal can be repeated.
  EXPECT_FALSE(fsRemoveAll(ctx_, p("d")));
}

TEST_F(PrimitivesTest, DeleteFilePrunesUpToTheBase) {
  testing::writeFile(dir_ / "base/a/b/c", "x");
  testing::writeFile(dir_ / "base/keep", "x");
  // A path equal to the base returns before the first remove, so the base survives.
  EXPECT_FALSE(deleteFile(p("base"), p("base")));
  // Removes "c", then the emptied "b" and "a", and stops on reaching the base.
  EXPECT_FALSE(deleteFile(p("base"), p("base/a/b/c")));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "base/a"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "base"));
  EXPECT_EQ(deleteFile(p("base"), p("base/a/b/c")), errFileNotFound);
  // A base that is no ancestor never lets the pruning climb above the path.
  testing::writeFile(dir_ / "other/x/y", "x");
  EXPECT_FALSE(deleteFile(p("elsewhere"), p("other/x/y")));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "other/x"));
}

TEST_F(PrimitivesTest, OpenCreateAndRename) {
  testing::writeFile(dir_ / "f", "0123456789");
  auto opened = fsOpenFile(ctx_, p("f"), 4);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size, 10);
  // Starting at offset 4 leaves 6 of the 10 bytes to read, while size still tells the whole
  // length.
  EXPECT_EQ(io::ReadAll(*opened->file).value(), "456789");
  EXPECT_EQ(fsOpenFile(ctx_, p("f"), -1).error(), errBadArguments);
  EXPECT_EQ(fsOpenFile(ctx_, p(""), 0).error(), errIsNotRegular);

  // A create truncates what was there.
  io::StringReader src("new");
  // The empty buffer makes the function allocate its own. Without the truncation, the old tail
  // would remain and give "new3456789".
  auto n = fsCreateFile(ctx_, p("f"), &src, {}, 3);
  ASSERT_TRUE(n);
  EXPECT_EQ(testing::readFile(dir_ / "f"), "new");

  EXPECT_FALSE(fsRenameFile(ctx_, p("f"), p("deep/er/g")));
  EXPECT_EQ(testing::readFile(dir_ / "deep/er/g"), "new");
  EXPECT_EQ(fsRenameFile(ctx_, p("f"), p("h")), errFileNotFound);
}

TEST_F(PrimitivesTest, ReadDirN) {
  testing::writeFile(dir_ / "a", "x");
  testing::writeFile(dir_ / "sub/x", "x");
  auto all = readDirN(p(""), -1, "");
  ASSERT_TRUE(all);
  // The system's order is not fixed, so the names are sorted before they are compared.
  std::sort(all->begin(), all->end());
  EXPECT_EQ(*all, (std::vector<std::string>{"a", "sub/"}));
  EXPECT_EQ(readDirN(p(""), 1, "")->size(), 1u);
  EXPECT_EQ(readDirN(p("none"), -1, "").error(), errFileNotFound);
  EXPECT_EQ(readDirN(p("a"), -1, "").error(), errFileNotFound);
}

TEST_F(PrimitivesTest, ValidPath) {
  // Neither "new" nor "root" exists yet, so this also covers making more than one level.
  auto made = getValidPath(p("new/root"));
  ASSERT_TRUE(made);
  EXPECT_TRUE(std::filesystem::is_directory(*made));
  EXPECT_FALSE(std::filesystem::exists(*made + "/.writable-check.tmp"));
  testing::writeFile(dir_ / "file", "x");
  EXPECT_FALSE(getValidPath(p("file")));
  EXPECT_EQ(getValidPath("").error(), errBadArguments);
}

}  // namespace
}  // namespace vorerero::cmd::fs
