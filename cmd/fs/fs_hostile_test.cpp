// Names that try to reach outside the store's root.
#include <gtest/gtest.h>

#include "cmd/errors/object_api_errors.h"
#include "cmd/errors/storage_errors.h"
#include "cmd/fs/testing/store_fixture.h"

namespace vorerero::cmd::fs {
namespace {

using testing::isA;
using testing::StoreTest;
using testing::Upload;

// The store's root sits one level below parent_, so an entry that climbs out by one ".." becomes a
// sibling of "store" and shows up in a listing of parent_.
class HostileNameTest : public StoreTest {
 protected:
  // The root lies in a directory of its own: the shared temporary directory
  // gains the entries of every test running beside this one.
  void SetUp() override {
    parent_ = testing::uniqueTempDir("hostile");
    std::filesystem::create_directories(parent_);
    root_ = parent_ / "store";
    open();
    makeBucket("bucket");
    // Taken after open() and makeBucket(), so whatever they put beside the root counts as already
    // there and only later arrivals are reported.
    before_ = snapshot(parent_);
  }
  // The base teardown runs while the root still exists; removing parent_ afterwards takes the root
  // with it.
  void TearDown() override {
    StoreTest::TearDown();
    std::filesystem::remove_all(parent_);
  }
  // The names directly beside the root: nothing may appear there.
  static std::set<std::string> snapshot(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  }
  void expectNothingOutside() {
    for (const auto& n : snapshot(parent_)) {
      // ADD_FAILURE does not stop the test, so all stray names are reported in one run.
      if (!before_.contains(n)) ADD_FAILURE() << "created outside the root: " << n;
    }
  }
  std::filesystem::path parent_;
  std::set<std::string> before_;
};

// Tests accept any of the three errors, because a bad bucket name may be rejected as invalid or
// simply not be found.
bool refusedName(const Error& err) {
  return isA<ObjectNameInvalid>(err) || isA<BucketNameInvalid>(err) || isA<BucketNotFound>(err);
}

TEST_F(HostileNameTest, ObjectNamesAreRefused) {
  // The explicit length 12 keeps the bytes after the NUL; without it the string would end at "nul"
  // and be an ordinary name. The 256-byte name is one over the usual 255-byte limit for a file
  // name, and the 300-byte one puts the overlong part in the middle of a path.
  const std::string names[] = {
      "../x",  "a/../../b",           "../../../../../../tmp/escaped",       "/etc/passwd",
      "a/./b", std::string(256, 'n'), "dir/" + std::string(300, 'n') + "/f", std::string("nul\0/../../x", 12),
      "..",    "a\\..\\..\\b"};
  for (const std::string& name : names) {
    Upload up("bad");
    auto put = fs().PutObject(ctx_, "bucket", name, *up, {});
    // Fatal, because the next line reads put.error(), which exists only when the put was refused.
    ASSERT_FALSE(put) << name;
    EXPECT_TRUE(refusedName(put.error())) << name << ": " << put.error().Message();
    EXPECT_TRUE(refusedName(fs().GetObjectInfo(ctx_, "bucket", name, {}).error())) << name;
    EXPECT_TRUE(refusedName(fs().DeleteObject(ctx_, "bucket", name, {}).error())) << name;
    io::StringWriter w;
    EXPECT_TRUE(refusedName(fs().GetObject(ctx_, "bucket", name, 0, -1, w, "", {}))) << name;
    EXPECT_TRUE(refusedName(fs().NewMultipartUpload(ctx_, "bucket", name, {}).error())) << name;
  }
  expectNothingOutside();
}

TEST_F(HostileNameTest, BucketNamesAreRefused) {
  // Joined to the root, "bucket/../../x" would name x beside it, and ".vorerero.sys/../.." would
  // name parent_ itself. Length 7 again keeps the bytes behind the NUL.
  const std::string names[] = {
      "..", "../..", "/tmp", "bucket/../../x", std::string("buck\0et", 7), ".vorerero.sys/../.."};
  for (const std::string& name : names) {
    EXPECT_TRUE(refusedName(fs().MakeBucketWithLocation(ctx_, name, ""))) << name;
    EXPECT_TRUE(refusedName(fs().HeadBucket(ctx_, name))) << name;
    EXPECT_TRUE(refusedName(fs().DeleteBucket(ctx_, name))) << name;
    Upload up("bad");
    EXPECT_TRUE(refusedName(fs().PutObject(ctx_, name, "obj", *up, {}).error())) << name;
    EXPECT_TRUE(refusedName(fs().ListObjects(ctx_, name, "", "", "", 10).error())) << name;
  }
  expectNothingOutside();
}

TEST_F(HostileNameTest, WalksDoNotFollowLinksOutOfTheRoot) {
  const auto outside = testing::uniqueTempDir("outside");
  testing::writeFile(outside / "secret", "secret");
  std::filesystem::create_directory_symlink(outside, root() / "bucket/dirlink");
  std::filesystem::create_symlink(outside / "secret", root() / "bucket/filelink");
  put("bucket", "inside", "x");
  // Unlike filelink, this link resolves to a file below the root, so the listing must keep it: the
  // link's target decides, not the fact that it is a link.
  std::filesystem::create_symlink(root() / "bucket/inside", root() / "bucket/innerlink");
  auto page = fs().ListObjects(ctx_, "bucket", "", "", "", 100);
  ASSERT_TRUE(page);
  std::vector<std::string> got;
  for (const auto& o : page->Objects) got.push_back(o.Name);
  // Following dirlink would add "dirlink/secret", as an empty delimiter makes the listing
  // recursive.
  EXPECT_EQ(got, (std::vector<std::string>{"innerlink", "inside"}));
  // This directory is not below parent_, so TearDown would leave it behind.
  std::filesystem::remove_all(outside);
}

}  // namespace
}  // namespace vorerero::cmd::fs
