// The store's background work: the disk-usage crawl, idle append workers,
// and their end when the store goes away.
#include <gtest/gtest.h>

#include "cmd/errors/storage_errors.h"
#include "cmd/etag.h"
#include "cmd/fs/testing/store_fixture.h"

namespace vorerero::cmd::fs {
namespace {

using testing::StoreTest;
using testing::Upload;

TEST(WalkTest, VisitsDepthFirstAndStopsAtTheFirstError) {
  const auto root = testing::uniqueTempDir("walk");
  testing::writeFile(root / "a/x", "1");
  testing::writeFile(root / "b", "2");
  std::vector<std::string> seen;
  auto record = [&](const Context&, const std::string& p) {
    seen.push_back(p.substr(root.string().size()));
    return Error();
  };
  ASSERT_FALSE(walk(Context::Background(), root.string() + "/", root.string(), record));
  std::sort(seen.begin() + 1, seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"/", "/a/", "/a/x", "/b"}));

  seen.clear();
  EXPECT_FALSE(walk(Context::Background(), (root / "b").string(), root.string(), record));
  EXPECT_EQ(seen.size(), 1u);
  int calls = 0;
  Error stop = errors::New("stop");
  EXPECT_EQ(walk(Context::Background(), root.string() + "/", root.string(),
                 [&](const Context&, const std::string&) {
                   ++calls;
                   return stop;
                 }),
            stop);
  EXPECT_EQ(calls, 1);
  std::filesystem::remove_all(root);
}

class CrawlTest : public StoreTest {
 protected:
  void customize(FSOptions& opts) override {
    opts.diskMount = false;
    opts.crawlInterval = std::chrono::milliseconds(10);
    opts.appendIdleTimeout = std::chrono::milliseconds(20);
  }
};

TEST_F(CrawlTest, CountsTheTreeAndStopsWithTheStore) {
  makeBucket("bucket");
  put("bucket", "obj", std::string(100000, 'x'));
  // Periodic passes pick the object up.
  for (int i = 0; i < 500 && fs().totalUsed() < 100000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(fs().totalUsed(), 100000u);
  EXPECT_EQ(fs().StorageInfo(ctx_).Used, fs().totalUsed());
  EXPECT_GE(fs().backgroundTasks(), 1u);
  ASSERT_FALSE(fs().Shutdown(ctx_));
  EXPECT_EQ(fs().backgroundTasks(), 0u);
}

TEST_F(CrawlTest, IdleAppendWorkerEnds) {
  makeBucket("bucket");
  auto id = fs().NewMultipartUpload(ctx_, "bucket", "obj", {});
  ASSERT_TRUE(id);
  Upload up("part");
  ASSERT_TRUE(fs().PutObjectPart(ctx_, "bucket", "obj", *id, 1, *up, {}));
  // The worker leaves the map first (so no part is handed to it), then
  // removes its file.
  const auto appendFile = root() / ".vorerero.sys/tmp" / fs().fsUUID() / *id;
  for (int i = 0; i < 500 && (fs().appendWorkers() > 0 || std::filesystem::exists(appendFile)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(fs().appendWorkers(), 0u);
  EXPECT_FALSE(std::filesystem::exists(appendFile));
  // Completion without a worker joins the parts itself.
  auto oi = fs().CompleteMultipartUpload(ctx_, "bucket", "obj", *id, {{1, getMD5Hash("part")}}, {});
  ASSERT_TRUE(oi) << oi.error().Message();
  EXPECT_EQ(get("bucket", "obj").value(), "part");
}

class DestroyTest : public StoreTest {
 protected:
  void customize(FSOptions& opts) override { opts.diskMount = false; }
};

TEST_F(DestroyTest, DestructionJoinsWalksWorkersAndCrawl) {
  makeBucket("bucket");
  for (int i = 0; i < 5; ++i) put("bucket", "o" + std::to_string(i), "x");
  auto page = fs().ListObjects(ctx_, "bucket", "", "", "", 2);
  ASSERT_TRUE(page && page->IsTruncated);
  EXPECT_EQ(fs().parkedWalks(), 1u);
  auto id = fs().NewMultipartUpload(ctx_, "bucket", "m", {});
  Upload up("p");
  ASSERT_TRUE(fs().PutObjectPart(ctx_, "bucket", "m", *id, 1, *up, {}));
  // The crawl waits 12 hours between passes, the worker 24 hours idle and
  // the walk 30 minutes parked: none of that may hold the destruction up.
  store_.reset();
  SUCCEED();
}

}  // namespace
}  // namespace vorerero::cmd::fs
