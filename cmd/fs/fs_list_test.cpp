/*
 * Checks what a listing returns and what it leaves behind, by storing objects through the fixture
 * and reading them back page by page. The tests cover grouping by delimiter, resuming from a
 * marker, limits, argument errors, and entries that lack metadata, have vanished or are corrupt.
 * Several also count the parked walks: a truncated page leaves one for the next call to pick up,
 * while a finished or failed listing leaves none. Some tests write below the root directly, to
 * create states that a normal put does not produce.
 */
#include <gtest/gtest.h>

#include "cmd/errors/object_api_errors.h"
#include "cmd/errors/storage_errors.h"
#include "cmd/fs/testing/store_fixture.h"

namespace vorerero::cmd::fs {
namespace {

using testing::isA;
using testing::StoreTest;

class ListTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    makeBucket("bucket");
  }
  // Leaves Prefixes out, so tests with a delimiter compare those separately.
  static std::vector<std::string> names(const ListObjectsInfo& page) {
    std::vector<std::string> out;
    for (const auto& o : page.Objects) out.push_back(o.Name);
    return out;
  }
};

// With "/" the object "b/x" shrinks to the prefix "b/", and the directory object "c/" is reported
// as a prefix too. Without a delimiter both appear as objects under their full names.
TEST_F(ListTest, DelimiterAndDirectoryObjects) {
  put("bucket", "a", "1");
  put("bucket", "b/x", "2");
  put("bucket", "c/", "");
  auto flat = fs().ListObjects(ctx_, "bucket", "", "", "/", 100);
  ASSERT_TRUE(flat) << flat.error().Message();
  EXPECT_EQ(names(*flat), std::vector<std::string>{"a"});
  EXPECT_EQ(flat->Prefixes, (std::vector<std::string>{"b/", "c/"}));
  EXPECT_FALSE(flat->IsTruncated);

  auto deep = fs().ListObjects(ctx_, "bucket", "", "", "", 100);
  ASSERT_TRUE(deep);
  EXPECT_EQ(names(*deep), (std::vector<std::string>{"a", "b/x", "c/"}));
  EXPECT_EQ(deep->Objects[2].ETag, emptyETag);
  EXPECT_TRUE(deep->Objects[2].IsDir);
}

TEST_F(ListTest, PagesResumeTheParkedWalk) {
  std::vector<std::string> all;
  for (int i = 0; i < 7; ++i) {
    std::string name = "p/obj" + std::to_string(i);
    put("bucket", name, "x");
    all.push_back(name);
  }
  std::vector<std::string> seen;
  std::string marker;
  // Seven objects at three a page need three pages (3, 3, 1); the bound of 10 keeps a listing that
  // never finishes from hanging the test.
  for (int pages = 0; pages < 10; ++pages) {
    auto page = fs().ListObjects(ctx_, "bucket", "p/", marker, "", 3);
    ASSERT_TRUE(page);
    for (auto& n : names(*page)) seen.push_back(n);
    if (!page->IsTruncated) break;
    // Still one on the second page: the call takes the walk out under the old marker and parks it
    // again under the new one.
    EXPECT_EQ(fs().parkedWalks(), 1u);
    marker = page->NextMarker;
  }
  EXPECT_EQ(seen, all);
  EXPECT_EQ(fs().parkedWalks(), 0u);
}

TEST_F(ListTest, PageLimitsAndEmptyPages) {
  put("bucket", "one", "x");
  // A limit of 0 and the prefix "/" with delimiter "/" return before any walk starts; -1 and 5000
  // are both turned into the cap of 1000.
  const struct {
    std::string prefix, delimiter;
    int64_t max;
    size_t want;
  } cases[] = {{"", "", 0, 0},    {"/", "/", 10, 0}, {"", "", -1, 1},
               {"", "", 5000, 1}, {"o", "", 10, 1},  {"x", "", 10, 0}};
  for (const auto& c : cases) {
    auto page = fs().ListObjects(ctx_, "bucket", c.prefix, "", c.delimiter, c.max);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->Objects.size(), c.want) << c.prefix << " " << c.max;
    EXPECT_FALSE(page->IsTruncated);
  }
  EXPECT_TRUE(isA<BucketNotFound>(fs().ListObjects(ctx_, "none", "", "", "", 10).error()));
  EXPECT_TRUE(isA<UnsupportedDelimiter>(fs().ListObjects(ctx_, "bucket", "", "", ",", 10).error()));
  // The marker "b" does not begin with the prefix "a".
  EXPECT_TRUE(isA<InvalidMarkerPrefixCombination>(fs().ListObjects(ctx_, "bucket", "a", "b", "", 10).error()));
}

TEST_F(ListTest, PrefixFiltersAreExactBytes) {
  put("bucket", "Apple", "x");
  put("bucket", "apple", "x");
  auto page = fs().ListObjects(ctx_, "bucket", "a", "", "", 10);
  ASSERT_TRUE(page);
  EXPECT_EQ(names(*page), std::vector<std::string>{"apple"});
}

TEST_F(ListTest, MissingMetadataAndV2) {
  // Written past the store, so the file has no fs.json and its ETag falls back to defaultEtag.
  testing::writeFile(root() / "bucket/raw", "x");
  auto v2 = fs().ListObjectsV2(ctx_, "bucket", "", "", "", 10, false, "");
  ASSERT_TRUE(v2);
  ASSERT_EQ(v2->Objects.size(), 1u);
  EXPECT_EQ(v2->Objects[0].ETag, defaultEtag);
  put("bucket", "s1", "x");
  put("bucket", "s2", "x");
  // "raw" sorts before "s1" and is itself left out, as the start position is exclusive.
  auto after = fs().ListObjectsV2(ctx_, "bucket", "", "", "", 1, false, "raw");
  ASSERT_TRUE(after);
  ASSERT_EQ(after->Objects.size(), 1u);
  EXPECT_EQ(after->Objects[0].Name, "s1");
  EXPECT_EQ(after->NextContinuationToken, "s1");
  // The token wins over start-after and comes back as sent.
  auto next = fs().ListObjectsV2(ctx_, "bucket", "", "s1", "", 1, false, "raw");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->ContinuationToken, "s1");
  ASSERT_EQ(next->Objects.size(), 1u);
  EXPECT_EQ(next->Objects[0].Name, "s2");
}

// A page must not come back empty and untruncated because one entry went
// away between the walk and its information; an unreadable entry is an
// error, not an empty page.
TEST_F(ListTest, VanishedAndUnreadableEntries) {
  for (const std::string n : {"e1", "e2", "e3", "e4"}) put("bucket", n, "x");
  auto first = fs().ListObjects(ctx_, "bucket", "", "", "", 1);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->IsTruncated);
  // The parked walk has already read e2 into its channel.
  ASSERT_TRUE(fs().DeleteObject(ctx_, "bucket", "e2", {}));
  auto second = fs().ListObjects(ctx_, "bucket", "", first->NextMarker, "", 1);
  ASSERT_TRUE(second);
  // Entry e2 is skipped and the walk reads on to e3; the page is truncated because e4 is still to
  // come.
  EXPECT_EQ(names(*second), std::vector<std::string>{"e3"});
  EXPECT_TRUE(second->IsTruncated);

  // Version "9" is not one of the accepted ones, so reading e4 fails. The failing call has already
  // taken the walk out of the pool and must end it, hence no parked walk afterwards.
  testing::writeFile(meta("bucket", "e4"), R"({"version":"9"})");
  auto third = fs().ListObjects(ctx_, "bucket", "", second->NextMarker, "", 10);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), errCorruptedFormat);
  EXPECT_EQ(fs().parkedWalks(), 0u);
}

}  // namespace
}  // namespace vorerero::cmd::fs
