// Two processes on one root: file locks order them, and format.json holds
// one deployment id whichever starts first.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include "cmd/errors/object_api_errors.h"
#include "cmd/etag.h"
#include "cmd/fs/testing/store_fixture.h"

extern char** environ;

namespace vorerero::cmd::fs {
namespace {

using testing::StoreTest;

// Starts the VORERERO_FS_PEER program and returns at once with its pid, or -1 if it could not be
// started. Each successful call needs one waitPeer, which reaps the child.
pid_t spawnPeer(const std::string& root, const std::string& prefix, int count) {
  std::vector<std::string> args{VORERERO_FS_PEER, root, "shared-bucket", prefix, std::to_string(count)};
  // argv holds pointers into these strings, so args must stay unchanged and alive until
  // posix_spawn returns.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, VORERERO_FS_PEER, nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// The child's exit code; -1 when the wait fails or a signal ended the child, so a crash cannot
// pass for exit code 0.
int waitPeer(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(TwoProcessTest, TwoStoresStartingTogetherShareOneFormat) {
  const auto root = testing::uniqueTempDir("twostart");
  pid_t a = spawnPeer(root.string(), "a", 1);
  // Both peers are started before either is waited for, so that their start-ups can overlap on the
  // empty root.
  pid_t b = spawnPeer(root.string(), "b", 1);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_EQ(waitPeer(a), 0);
  EXPECT_EQ(waitPeer(b), 0);
  const std::string format = testing::readFile(root / ".vorerero.sys/format.json");
  EXPECT_TRUE(format.starts_with("{\"version\":\"1\",\"format\":\"fs\",\"id\":\"")) << format;
  EXPECT_TRUE(format.ends_with("\"fs\":{\"version\":\"2\"}}")) << format;
  std::filesystem::remove_all(root);
}

class TwoProcessStoreTest : public StoreTest {};

TEST_F(TwoProcessStoreTest, WritersInTwoProcesses) {
  makeBucket("shared-bucket");
  const std::string formatBefore = testing::readFile(root() / ".vorerero.sys/format.json");
  constexpr int kCount = 20;
  pid_t peer = spawnPeer(root().string(), "peer", kCount);
  ASSERT_GT(peer, 0);
  for (int i = 0; i < kCount; ++i) {
    put("shared-bucket", "local/" + std::to_string(i), "local/" + std::to_string(i));
    // The same key is rewritten in each round, which gives the peer 20 chances to collide with it.
    put("shared-bucket", "shared", "local");
  }
  ASSERT_EQ(waitPeer(peer), 0);
  auto page = fs().ListObjects(ctx_, "shared-bucket", "", "", "", 1000);
  ASSERT_TRUE(page) << page.error().Message();
  // 2 * 20 + 1 = 41: 20 local keys, 20 from the peer, and the one shared key.
  EXPECT_EQ(page->Objects.size(), 2u * kCount + 1);
  for (const auto& oi : page->Objects) {
    if (oi.Name == "shared") continue;
    // A local object's content is its own name, so data stored under another key would show here.
    EXPECT_EQ(get("shared-bucket", oi.Name).value(), oi.Name);
  }
  // Whoever wrote it last, the shared key holds one writer's whole data.
  auto shared = fs().GetObjectInfo(ctx_, "shared-bucket", "shared", {});
  ASSERT_TRUE(shared);
  const std::string data = get("shared-bucket", "shared").value();
  EXPECT_TRUE(data == "local" || data == "peer") << data;
  // Data and metadata must come from the same write: the ETag has to be the MD5 of the bytes just
  // read.
  EXPECT_EQ(shared->ETag, getMD5Hash(data));
  EXPECT_EQ(testing::readFile(root() / ".vorerero.sys/format.json"), formatBefore);
}

}  // namespace
}  // namespace vorerero::cmd::fs
