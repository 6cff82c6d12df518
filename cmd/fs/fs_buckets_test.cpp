/*
 * Exercises bucket creation, lookup, listing and deletion on a real directory tree, mostly by
 * comparing returned error types and then looking at the disk. Some tests place files and
 * directories under the root directly, to show how the store treats entries it didn't make. One
 * test stalls an object write halfway with gatedReader and deletes the bucket meanwhile, which
 * fixes the order of the two operations without sleeping. The last ones cover calls the store
 * refuses outright and the storage figures.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "cmd/errors/object_api_errors.h"
#include "cmd/errors/storage_errors.h"
#include "cmd/fs/testing/store_fixture.h"
#include "pkg/hash/reader.h"

namespace vorerero::cmd::fs {
namespace {

using testing::isA;
using testing::StoreTest;

class BucketTest : public StoreTest {};

TEST_F(BucketTest, ListBucketsShowsOnlyBucketDirectories) {
  auto empty = fs().ListBuckets(ctx_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  makeBucket("zeta");
  makeBucket("alpha");
  testing::writeFile(root() / "plain-file", "x");             // a file with a valid name
  std::filesystem::create_directories(root() / "vorerero");   // reserved
  std::filesystem::create_directories(root() / "UpperCase");  // relaxed rules allow it
  std::filesystem::create_directories(root() / "a");          // too short even for the relaxed rules
  auto list = fs().ListBuckets(ctx_);
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& b : *list) names.push_back(b.Name);
  // The order is by byte value, which puts upper case before lower case. The plain file, the
  // reserved name and the one-letter name are missing.
  EXPECT_EQ(names, (std::vector<std::string>{"UpperCase", "alpha", "zeta"}));
}

// The name vorerero is accepted here, although ListBuckets hides a directory of that name as
// reserved.
TEST_F(BucketTest, MakeBucketChecksNamesAndExistence) {
  // The last name is built with an explicit length of 5. Without it the string would stop at the
  // zero byte and become "nul", which tests something else.
  const struct {
    std::string name;
    bool ok;
  } cases[] = {{"good-bucket", true}, {"vorerero", true}, {"Upper", false},     {"..", false},
               {"a/b", false},        {"ab", false},      {"../../etc", false}, {std::string("nul\0x", 5), false}};
  for (const auto& c : cases) {
    Error err = fs().MakeBucketWithLocation(ctx_, c.name, "");
    if (c.ok) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      EXPECT_TRUE(testing::isA<BucketNameInvalid>(err)) << c.name;
    }
  }
  // good-bucket was created by the first case of the loop, so this second attempt meets an
  // existing directory.
  EXPECT_TRUE(testing::isA<BucketExists>(fs().MakeBucketWithLocation(ctx_, "good-bucket", "")));
  EXPECT_FALSE(std::filesystem::exists(root().parent_path() / "etc"));
}

TEST_F(BucketTest, BucketInfoAndHead) {
  makeBucket("bucket");
  auto info = fs().GetBucketInfo(ctx_, "bucket");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Name, "bucket");
  EXPECT_EQ(info->Region, "");
  // Two of these names would lead to an existing directory if they were simply joined to a path:
  // "." to the root itself and ".vorerero.sys/../bucket" to the real bucket. They still have to
  // come back as not found.
  for (const std::string name : {"missing", "", ".", "..", "../bucket", ".vorerero.sys/../bucket"}) {
    Error err = fs().HeadBucket(ctx_, name);
    EXPECT_TRUE(testing::isA<BucketNotFound>(err)) << name << ": " << err.Message();
  }
  testing::writeFile(root() / "afile", "x");
  // A plain file in a bucket's place gives a different error from a missing bucket.
  EXPECT_EQ(fs().HeadBucket(ctx_, "afile"), errVolumeAccessDenied);
  // The location call doesn't look the bucket up, so a missing one still succeeds with an empty
  // region.
  auto loc = fs().GetBucketLocation(ctx_, "missing");
  ASSERT_TRUE(loc);
  EXPECT_EQ(*loc, "");
}

TEST_F(BucketTest, DeleteBucket) {
  makeBucket("bucket");
  // The object makes the first deletion fail; the upload below shows what has already been cleared
  // by then.
  put("bucket", "obj", "data");
  auto upload = fs().NewMultipartUpload(ctx_, "bucket", "multi", {});
  ASSERT_TRUE(upload);
  EXPECT_TRUE(testing::isA<BucketNotEmpty>(fs().DeleteBucket(ctx_, "bucket")));
  // The uploads went before the refusal; the metadata stays with the object.
  auto uploads = fs().ListMultipartUploads(ctx_, "bucket", "", "", "", "", 1000);
  ASSERT_TRUE(uploads);
  EXPECT_TRUE(uploads->Uploads.empty());
  EXPECT_TRUE(std::filesystem::exists(meta("bucket", "obj")));

  ASSERT_TRUE(fs().DeleteObject(ctx_, "bucket", "obj", {}));
  // Metadata of an object that no longer exists is removed with the bucket.
  testing::writeFile(root() / ".vorerero.sys/buckets/bucket/ghost/fs.json", "{}");
  EXPECT_FALSE(fs().DeleteBucket(ctx_, "bucket"));
  EXPECT_FALSE(std::filesystem::exists(root() / "bucket"));
  EXPECT_FALSE(std::filesystem::exists(root() / ".vorerero.sys/buckets/bucket"));
  // With the directory gone, a repeated delete reports a missing bucket instead of succeeding
  // quietly.
  EXPECT_TRUE(testing::isA<BucketNotFound>(fs().DeleteBucket(ctx_, "bucket")));
}

// Bytes that arrive only once the gate opens; entered is set when the
// write is waiting for them.
class gatedReader final : public io::Reader {
 public:
  // entered is kept as a reference, so the promise must outlive the reader; the gate is a shared
  // future held by value.
  gatedReader(std::string data, std::shared_future<void> gate, std::promise<void>& entered)
      : data_(std::move(data)), gate_(std::move(gate)), entered_(entered) {}
  Result<size_t> Read(std::span<char> buf) override {
    // Just the first read signals and blocks. Setting the promise a second time would throw, and a
    // reader is read again until it reports its end.
    if (!waited_) {
      waited_ = true;
      entered_.set_value();
      gate_.wait();
    }
    // Once the data is used up this is 0, which marks the end. For "data" and a large buffer the
    // reads return 4 and then 0.
    const size_t n = std::min(buf.size(), data_.size() - off_);
    std::copy_n(data_.data() + off_, n, buf.data());
    off_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t off_ = 0;
  bool waited_ = false;
  std::shared_future<void> gate_;
  std::promise<void>& entered_;
};

// Bucket and object locks do not exclude each other: a write still under
// way when its bucket is deleted must not bring the bucket back.
TEST_F(BucketTest, WriteIntoABucketDeletedMeanwhileFails) {
  makeBucket("bucket");
  std::promise<void> entered, open;
  gatedReader src("data", open.get_future().share(), entered);
  auto hr = hash::Reader::New(src, 4, "", "", 4);
  ASSERT_TRUE(hr);
  auto reader = NewPutObjReader(std::shared_ptr<hash::Reader>(std::move(*hr)), nullptr, "");
  // launch::async is needed: a deferred task would not start before get(), and the wait for
  // entered below would block for good.
  auto put = std::async(std::launch::async, [&] { return fs().PutObject(ctx_, "bucket", "a/obj", reader, {}); });
  // After this the write is inside its first read and has no data yet, so the deletion below
  // really falls in the middle of it.
  entered.get_future().wait();
  // Succeeds because the unfinished write has put nothing into the bucket directory so far.
  EXPECT_FALSE(fs().DeleteBucket(ctx_, "bucket"));
  open.set_value();
  auto oi = put.get();
  ASSERT_FALSE(oi);
  EXPECT_TRUE(isA<BucketNotFound>(oi.error())) << oi.error().Message();
  // The object's name has a parent directory, a, so this also shows that making it did not
  // recreate the bucket above it.
  EXPECT_FALSE(std::filesystem::exists(root() / "bucket"));
  EXPECT_FALSE(std::filesystem::exists(root() / ".vorerero.sys/buckets/bucket"));
}

TEST_F(BucketTest, BucketPoliciesNeedTheIAMService) {
  // No bucket named any was made, yet the answer is the IAM error and not a missing bucket.
  EXPECT_EQ(fs().SetBucketPolicy(ctx_, "any", policy::Policy{}), errIAMNotStarted);
  EXPECT_EQ(fs().GetBucketPolicy(ctx_, "any").error(), errIAMNotStarted);
  EXPECT_EQ(fs().DeleteBucketPolicy(ctx_, "any"), errIAMNotStarted);
}

TEST_F(BucketTest, UnsupportedOperations) {
  EXPECT_TRUE(testing::isA<NotImplemented>(fs().ReloadFormat(ctx_, false)));
  // Shows that the refusal comes without a single call of the callback.
  bool called = false;
  Error heal = fs().HealObjects(ctx_, "b", "", [&](const std::string&, const std::string&) {
    called = true;
    return Error();
  });
  EXPECT_TRUE(testing::isA<NotImplemented>(heal));
  EXPECT_FALSE(called);
  DeleteCodes codes;
  EXPECT_TRUE(testing::isA<NotImplemented>(fs().DeleteMultipleObjects(ctx_, "b", {{"x", ""}}, codes)));
  EXPECT_TRUE(codes.empty());
  auto versions = fs().ListObjectVersions(ctx_, "b", "", "", "", "", 10);
  EXPECT_TRUE(testing::isA<NotImplemented>(versions.error()));
  EXPECT_TRUE(fs().IsEncryptionSupported());
  EXPECT_TRUE(fs().IsCompressionSupported());
}

TEST_F(BucketTest, StorageInfoOfAMountedVolume) {
  auto si = fs().StorageInfo(ctx_);
  EXPECT_EQ(si.Backend.Type, BackendFS);
  // No object was put, so a figure above zero can't come from object data in this store.
  EXPECT_GT(si.Used, 0u);
}

}  // namespace
}  // namespace vorerero::cmd::fs
