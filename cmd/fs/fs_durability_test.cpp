// What a write, a completion and a delete leave on the disk before they
// report success: the test binary stands in for fsync and fdatasync and
// records which files and directories were synced.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <mutex>
#include <set>

#include "cmd/fs/testing/store_fixture.h"

namespace {

std::mutex syncedMu;
std::set<std::string> synced;  // guarded by syncedMu

void recordSync(int fd) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0) return;
  std::lock_guard lock(syncedMu);
  synced.emplace(buf, static_cast<size_t>(n));
}

}  // namespace

extern "C" int fsync(int fd) {
  recordSync(fd);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd) {
  recordSync(fd);
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace vorerero::cmd::fs {
namespace {

using testing::StoreTest;
using testing::Upload;

constexpr int64_t kMiB5 = 5242880;

class DurabilityTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    makeBucket("bucket");
    real_ = std::filesystem::canonical(root()).string();
    std::lock_guard lock(syncedMu);
    synced.clear();
  }
  // The paths synced since the last call, relative to the root.
  std::set<std::string> takeSynced() {
    std::lock_guard lock(syncedMu);
    std::set<std::string> out;
    for (const std::string& p : synced) {
      if (p == real_) out.insert(".");
      if (p.starts_with(real_ + "/")) out.insert(p.substr(real_.size() + 1));
    }
    synced.clear();
    return out;
  }
  void expectSynced(const std::set<std::string>& got, const std::vector<std::string>& want) {
    for (const std::string& w : want) EXPECT_TRUE(got.contains(w)) << "not synced: " << w;
  }
  std::string real_;
};

// A new object: its data, every directory made for it and the directories
// that hold the new names.
TEST_F(DurabilityTest, PutSyncsDataNamesAndNewDirectories) {
  put("bucket", "a/b/obj", "data");
  auto got = takeSynced();
  expectSynced(got, {"bucket", "bucket/a", "bucket/a/b", ".vorerero.sys/buckets/bucket/a/b/obj",
                     ".vorerero.sys/buckets/bucket/a/b/obj/fs.json"});
  bool dataSynced = false;
  for (const std::string& p : got) dataSynced = dataSynced || p.starts_with(".vorerero.sys/tmp/");
  EXPECT_TRUE(dataSynced);
}

// A store whose owner keeps the metadata syncs a new object's data and the
// directory of its name, nothing else; metadata a crash left unreadable
// reads as the default, so the object stays readable.
class OwnerKeepsMetadataTest : public DurabilityTest {
 protected:
  void customize(FSOptions& opts) override { opts.ownerKeepsMetadata = true; }
};

TEST_F(OwnerKeepsMetadataTest, PutSyncsOnlyTheDataAndItsName) {
  put("bucket", "9b2f6c1e-instance", "data");
  auto got = takeSynced();
  ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
  EXPECT_TRUE(got.contains("bucket"));
  EXPECT_TRUE(
      std::any_of(got.begin(), got.end(), [](const std::string& p) { return p.starts_with(".vorerero.sys/tmp/"); }));

  std::ofstream(root() / ".vorerero.sys/buckets/bucket/9b2f6c1e-instance/fs.json", std::ios::trunc)
      << std::string(8, '\0');
  auto oi = fs().GetObjectInfo(ctx_, "bucket", "9b2f6c1e-instance", {});
  ASSERT_TRUE(oi) << oi.error().Message();
  EXPECT_EQ(oi->Size, 4);
}

TEST_F(DurabilityTest, DeleteSyncsTheDirectoryThatLostTheName) {
  put("bucket", "keep", "k");
  put("bucket", "a/obj", "data");
  takeSynced();
  ASSERT_TRUE(fs().DeleteObject(ctx_, "bucket", "a/obj", {}));
  expectSynced(takeSynced(), {"bucket", ".vorerero.sys/buckets/bucket"});
}

// The object built from the parts is on the disk before the parts go.
TEST_F(DurabilityTest, CompletedUploadIsSyncedBeforeThePartsGo) {
  for (bool appended : {true, false}) {
    const std::string object = appended ? "appended" : "joined";
    auto id = fs().NewMultipartUpload(ctx_, "bucket", object, {});
    ASSERT_TRUE(id);
    std::vector<CompletePart> parts;
    const std::string data[] = {std::string(kMiB5, 'a'), std::string(kMiB5, 'b'), "tail"};
    for (int64_t n = 1; n <= 3; ++n) {
      Upload up(data[n - 1]);
      auto p = fs().PutObjectPart(ctx_, "bucket", object, *id, n, *up, {});
      ASSERT_TRUE(p) << p.error().Message();
      if (appended || n != 2) parts.push_back({n, p->ETag});
    }
    // The append file is synced while the worker appends, before or during
    // the completion.
    if (!appended) takeSynced();
    auto oi = fs().CompleteMultipartUpload(ctx_, "bucket", object, *id, parts, {});
    ASSERT_TRUE(oi) << oi.error().Message();
    const std::string tmp = ".vorerero.sys/tmp/" + fs().fsUUID() + "/" + *id;
    auto got = takeSynced();
    expectSynced(got, {appended ? tmp : tmp + "-part.1", "bucket"});
  }
}

}  // namespace
}  // namespace vorerero::cmd::fs
