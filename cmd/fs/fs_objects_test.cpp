/*
 * Runs the object calls of the file-system store against a real directory and checks both the
 * results and what is left on disk. Most tests store an object through the fixture, act on it
 * through the public calls, and then look at the data file, the metadata file or the temporary
 * directory. Some write or damage files directly, to reach states that the store's own writes
 * would not leave. Locks are checked indirectly: a delete needs the object's exclusive lock, so
 * its success shows that an earlier reader has let go.
 */
#include <gtest/gtest.h>

#include "cmd/errors/object_api_errors.h"
#include "cmd/errors/storage_errors.h"
#include "cmd/etag.h"
#include "cmd/fs/testing/store_fixture.h"
#include "cmd/get_object_reader.h"
#include "pkg/hash/errors.h"

namespace vorerero::cmd::fs {
namespace {

using testing::isA;
using testing::StoreTest;
using testing::Upload;

class ObjectTest : public StoreTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, because makeBucket needs the store that it prepares.
    StoreTest::SetUp();
    makeBucket("bucket");
  }
  // Counts what is left in this store's own staging directory. Zero after a write means the staged
  // file was renamed into place or removed. The directory must exist, or the iterator throws.
  size_t tmpFiles() {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(root() / ".vorerero.sys/tmp" / fs().fsUUID()))
      ++n;
    return n;
  }
  // Opens a reader and drains it, so that a failure to open and a failure to read both come back
  // as the result's error.
  Result<std::string> readAll(const std::string& object, const HTTPRangeSpec* rs = nullptr, LockType lock = readLock) {
    VORERERO_TRY(auto r, fs().GetObjectNInfo(ctx_, "bucket", object, rs, {}, lock, {}));
    return io::ReadAll(*r);
  }
};

// Follows one object through write, read and information. The ETag is the MD5 of the body, and it
// is stored in the same map as the caller's own metadata.
TEST_F(ObjectTest, PutGetAndInfo) {
  auto oi = put("bucket", "dir/file.txt", "hello world", {{"content-type", "text/x-test"}, {"x-amz-meta-a", "1"}});
  EXPECT_EQ(oi.ETag, getMD5Hash("hello world"));
  EXPECT_EQ(oi.Size, 11);
  EXPECT_EQ(oi.ContentType, "text/x-test");
  EXPECT_EQ(oi.UserDefined.at("x-amz-meta-a"), "1");
  EXPECT_EQ(get("bucket", "dir/file.txt").value(), "hello world");
  auto info = fs().GetObjectInfo(ctx_, "bucket", "dir/file.txt", {});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ETag, oi.ETag);
  EXPECT_EQ(info->StorageClass, "STANDARD");
  // The metadata file is compact JSON in field order.
  EXPECT_EQ(testing::readFile(meta("bucket", "dir/file.txt")),
            "{\"version\":\"1.0.2\",\"checksum\":{\"algorithm\":\"\",\"blocksize\":0,\"hashes\":null},"
            "\"meta\":{\"content-type\":\"text/x-test\",\"etag\":\"5eb63bbbe01eeed093cb22bb8f5acdc3\","
            "\"x-amz-meta-a\":\"1\"}}");
  EXPECT_EQ(tmpFiles(), 0u);
}

TEST_F(ObjectTest, PutFailures) {
  put("bucket", "a", "x");
  struct Case {
    std::string object;
    std::string data;
    int64_t declared;
    std::string md5;
    std::function<bool(const Error&)> want;
  };
  // The first two rows fail because "a" is a file and so cannot hold entries, whether the new name
  // is a file or a directory. A name ending in a slash may carry no data. The next rows give three
  // bytes against a declared five, and a digest taken from other data.
  const Case cases[] = {
      {"a/b", "x", 1, "", isA<ParentIsObject>},
      {"a/b/", "", 0, "", isA<ParentIsObject>},
      {"dir/", "x", 1, "", isA<ObjectNameInvalid>},
      {"short", "abc", 5, "", isA<IncompleteBody>},
      {"digest", "abc", 3, getMD5Hash("abd"), isA<hash::BadDigest>},
      {"neg", "abc", -2, "", [](const Error& e) { return e == errBadArguments; }},
  };
  for (const Case& c : cases) {
    // -2 is the helper's "use the data's length": pass -3 and fix below.
    Upload up(c.data, c.declared == -2 ? -3 : c.declared, c.md5);
    auto oi = fs().PutObject(ctx_, "bucket", c.object, *up, {});
    ASSERT_FALSE(oi) << c.object;
    EXPECT_TRUE(c.want(oi.error())) << c.object << ": " << oi.error().Message();
    // A refused write to a new name must leave no metadata file, not even the empty one that is
    // created in order to be locked.
    EXPECT_FALSE(std::filesystem::exists(meta("bucket", c.object))) << c.object;
  }
  EXPECT_EQ(tmpFiles(), 0u);
}

// Both writes fail while the data is still being staged, before the rename, so the old data and
// metadata must survive byte for byte.
TEST_F(ObjectTest, FailedOverwriteKeepsTheOldObject) {
  auto old = put("bucket", "obj", "old data", {{"x-amz-meta-k", "v"}});
  const std::string oldMeta = testing::readFile(meta("bucket", "obj"));
  // One body is shorter than declared (3 bytes of 10), the other longer (7 bytes against 3).
  for (auto [data, declared] : {std::pair<std::string, int64_t>{"new", 10}, {"toolong", 3}}) {
    Upload up(data, declared);
    ASSERT_FALSE(fs().PutObject(ctx_, "bucket", "obj", *up, {}));
  }
  EXPECT_EQ(testing::readFile(meta("bucket", "obj")), oldMeta);
  auto info = fs().GetObjectInfo(ctx_, "bucket", "obj", {});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ETag, old.ETag);
  EXPECT_EQ(get("bucket", "obj").value(), "old data");
}

// A declared size of -1 means unknown: the short-body check is left out and the size in the answer
// is that of the stored file, 8 bytes for "streamed".
TEST_F(ObjectTest, UnknownSizeStoresWhatArrives) {
  Upload up("streamed", -1);
  auto oi = fs().PutObject(ctx_, "bucket", "s", *up, {});
  ASSERT_TRUE(oi) << oi.error().Message();
  EXPECT_EQ(oi->Size, 8);
}

// A name with a trailing slash and no data makes a directory, missing parents included, and no
// metadata file.
TEST_F(ObjectTest, DirectoryObjects) {
  auto oi = put("bucket", "d1/d2/", "");
  EXPECT_TRUE(oi.IsDir);
  EXPECT_EQ(oi.ETag, emptyETag);
  EXPECT_FALSE(std::filesystem::exists(meta("bucket", "d1/d2/")));
  auto info = fs().GetObjectInfo(ctx_, "bucket", "d1/d2/", {});
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->IsDir);
  EXPECT_EQ(info->ContentType, "application/octet-stream");
  // A directory with entries is no directory object.
  EXPECT_TRUE(isA<ObjectNotFound>(fs().GetObjectInfo(ctx_, "bucket", "d1/", {}).error()));
  // Opening a reader asks only that the directory exists, so d1/ reads as empty although the
  // information call above does not find it.
  auto r = readAll("d1/");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "");
  io::StringWriter w;
  // No error is expected even for a directory that is missing, because the directory answer is
  // given before any path is looked up.
  EXPECT_FALSE(fs().GetObject(ctx_, "bucket", "missing/", 0, -1, w, "", {}));
}

TEST_F(ObjectTest, DefaultAndRepairedMetadata) {
  // Written behind the store's back, so there is no metadata file and the answer comes from the
  // defaults.
  testing::writeFile(root() / "bucket/outside.png", "png");
  auto info = fs().GetObjectInfo(ctx_, "bucket", "outside.png", {});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ETag, defaultEtag);
  EXPECT_EQ(info->ContentType, "image/png");
  EXPECT_EQ(get("bucket", "outside.png").value(), "png");

  put("bucket", "empty-meta.txt", "x");
  testing::writeFile(meta("bucket", "empty-meta.txt"), "");
  EXPECT_EQ(fs().GetObjectInfo(ctx_, "bucket", "empty-meta.txt", {})->ETag, defaultEtag);

  put("bucket", "bad.txt", "x", {{"x-amz-meta-lost", "1"}});
  // Version 1.0.3 is not accepted, which makes the metadata corrupt though it is well-formed JSON.
  testing::writeFile(meta("bucket", "bad.txt"), R"({"version":"1.0.3","meta":{"etag":"e"}})");
  // Opening a reader reports the corruption and repairs nothing; only GetObjectInfo rewrites the
  // file.
  auto reader = fs().GetObjectNInfo(ctx_, "bucket", "bad.txt", nullptr, {}, readLock, {});
  EXPECT_EQ(reader.error(), errCorruptedFormat);
  auto repaired = fs().GetObjectInfo(ctx_, "bucket", "bad.txt", {});
  ASSERT_TRUE(repaired) << repaired.error().Message();
  // A generated ETag has 34 characters, the last two being "-1", so it cannot be taken for a plain
  // 32-character MD5. The user's own entries are lost in the repair.
  EXPECT_EQ(repaired->ETag.size(), 34u);
  EXPECT_TRUE(repaired->ETag.ends_with("-1"));
  EXPECT_FALSE(repaired->UserDefined.contains("x-amz-meta-lost"));
}

TEST_F(ObjectTest, RangedReadsAndETagChecks) {
  put("bucket", "r", "0123456789");
  const struct {
    HTTPRangeSpec rs;
    // Both ends of a range are inclusive, so 2 to 4 gives three bytes. An end of -1 means the
    // rest, a start of -3 with the suffix flag means the last three bytes, and an end past the
    // data is cut to its size.
    std::string want;
  } cases[] = {
      {{false, 2, 4}, "234"}, {{false, 7, -1}, "789"}, {{true, -3, -1}, "789"}, {{false, 0, 100}, "0123456789"}};
  for (const auto& c : cases) EXPECT_EQ(readAll("r", &c.rs).value(), c.want);
  // The last byte is at 9, so a range starting at 10 covers nothing and is refused.
  HTTPRangeSpec beyond{false, 10, -1};
  EXPECT_FALSE(readAll("r", &beyond));

  io::StringWriter w;
  // GetObject differs from a range request here: reading zero bytes at offset 10, exactly the end,
  // is allowed, while 11 is out of range.
  EXPECT_FALSE(fs().GetObject(ctx_, "bucket", "r", 10, 0, w, "", {}));
  EXPECT_TRUE(isA<InvalidRange>(fs().GetObject(ctx_, "bucket", "r", 11, 0, w, "", {})));
  EXPECT_TRUE(isA<InvalidETag>(fs().GetObject(ctx_, "bucket", "r", 0, -1, w, "other", {})));
  // The placeholder ETag turns the comparison off, so it passes although the stored ETag is
  // another.
  EXPECT_FALSE(fs().GetObject(ctx_, "bucket", "r", 0, -1, w, std::string(defaultEtag), {}));
  EXPECT_FALSE(fs().GetObject(ctx_, "bucket", "r", 0, -1, w, getMD5Hash("0123456789"), {}));
  EXPECT_TRUE(isA<ObjectNotFound>(fs().GetObject(ctx_, "bucket", "nope", 0, -1, w, "", {})));
  EXPECT_TRUE(isA<BucketNotFound>(fs().GetObject(ctx_, "nobucket", "r", 0, -1, w, "", {})));
}

TEST_F(ObjectTest, ReaderHoldsItsLocksUntilDone) {
  put("bucket", "held", "abc");
  auto r = fs().GetObjectNInfo(ctx_, "bucket", "held", nullptr, {}, readLock, {});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->ObjInfo.Name, "held");
  EXPECT_EQ(fs().parkedWalks(), 0u);
  // Read to its end: the locks go before the close.
  EXPECT_EQ(io::ReadAll(**r).value(), "abc");
  EXPECT_TRUE(fs().DeleteObject(ctx_, "bucket", "held", {}));
  // The clean-ups already ran at the end of the data; closing afterwards must neither fail nor
  // release a lock twice.
  EXPECT_FALSE((*r)->Close());
}

TEST_F(ObjectTest, PreconditionReleasesEverything) {
  put("bucket", "p", "abc");
  ObjectOptions opts;
  // Returning true means the precondition failed and the read must stop.
  opts.CheckCopyPrecondFn = [](const ObjectInfo&, const std::string&) { return true; };
  auto r = fs().GetObjectNInfo(ctx_, "bucket", "p", nullptr, {}, writeLock, opts);
  ASSERT_FALSE(r);
  EXPECT_TRUE(isA<PreConditionFailed>(r.error()));
  // The reader was asked for with the write lock, so this delete could not get its own lock if the
  // refusal had kept it.
  EXPECT_TRUE(fs().DeleteObject(ctx_, "bucket", "p", {}));
}

TEST_F(ObjectTest, CopyObject) {
  auto src = put("bucket", "src", "payload", {{"x-amz-meta-a", "1"}});
  // A write copy to another name.
  auto info = fs().GetObjectInfo(ctx_, "bucket", "src", {});
  Upload data("payload");
  info->PutObjReader = data.shared();
  auto copy = fs().CopyObject(ctx_, "bucket", "src", "bucket", "dst", *info, {}, {});
  ASSERT_TRUE(copy) << copy.error().Message();
  EXPECT_EQ(get("bucket", "dst").value(), "payload");
  EXPECT_EQ(copy->UserDefined.at("x-amz-meta-a"), "1");

  // A metadata-only copy onto itself keeps the data and its time.
  ObjectInfo self = *fs().GetObjectInfo(ctx_, "bucket", "src", {});
  // The new map replaces the old one as a whole, which is why x-amz-meta-a is gone below. The ETag
  // is not in this map and is carried over from the object information.
  self.UserDefined = {{"x-amz-meta-b", "2"}};
  self.SetMetadataOnly(true);
  auto same = fs().CopyObject(ctx_, "bucket", "src", "bucket", "src", self, {}, {});
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(same->ETag, src.ETag);
  EXPECT_EQ(same->ModTime, src.ModTime);
  EXPECT_EQ(same->UserDefined.at("x-amz-meta-b"), "2");
  EXPECT_FALSE(same->UserDefined.contains("x-amz-meta-a"));

  // Names that differ in case are different objects here.
  ObjectInfo upper = self;
  Upload data2("payload");
  upper.PutObjReader = data2.shared();
  auto other = fs().CopyObject(ctx_, "bucket", "src", "bucket", "SRC", upper, {}, {});
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(get("bucket", "SRC").value(), "payload");

  testing::writeFile(root() / "bucket/nometa", "x");
  ObjectInfo nometa;
  nometa.SetMetadataOnly(true);
  // A metadata-only copy opens the existing metadata file and does not create one, so an object
  // without it is reported as not found.
  EXPECT_TRUE(
      isA<ObjectNotFound>(fs().CopyObject(ctx_, "bucket", "nometa", "bucket", "nometa", nometa, {}, {}).error()));
}

// Deleting the last entry takes the emptied parents with it, in the data tree and in the metadata
// tree alike, but stops at the bucket. keep/ has another object and stays.
TEST_F(ObjectTest, DeletePrunesEmptiedDirectories) {
  put("bucket", "a/b/c", "x");
  put("bucket", "keep/x", "x");
  ASSERT_TRUE(fs().DeleteObject(ctx_, "bucket", "a/b/c", {}));
  EXPECT_FALSE(std::filesystem::exists(root() / "bucket/a"));
  EXPECT_TRUE(std::filesystem::exists(root() / "bucket"));
  EXPECT_FALSE(std::filesystem::exists(root() / ".vorerero.sys/buckets/bucket/a"));
  EXPECT_TRUE(std::filesystem::exists(root() / ".vorerero.sys/buckets/bucket/keep"));

  EXPECT_TRUE(isA<ObjectNotFound>(fs().DeleteObject(ctx_, "bucket", "a/b/c", {}).error()));
  testing::writeFile(root() / "bucket/nometa", "x");
  EXPECT_TRUE(fs().DeleteObject(ctx_, "bucket", "nometa", {}));
  // A directory object that still has entries stays.
  EXPECT_TRUE(fs().DeleteObject(ctx_, "bucket", "keep/", {}));
  EXPECT_TRUE(std::filesystem::exists(root() / "bucket/keep/x"));
}

// Objects in the system bucket are stored without metadata of their own, so their information
// carries the placeholder ETag.
TEST_F(ObjectTest, MetaBucketObjectsHaveNoMetadataFile) {
  Upload up("cfg");
  auto oi = fs().PutObject(ctx_, ".vorerero.sys", "buckets/bucket/listener.json", *up, {});
  ASSERT_TRUE(oi) << oi.error().Message();
  EXPECT_FALSE(std::filesystem::exists(meta(".vorerero.sys", "buckets/bucket/listener.json")));
  auto info = fs().GetObjectInfo(ctx_, ".vorerero.sys", "buckets/bucket/listener.json", {});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ETag, defaultEtag);
  EXPECT_TRUE(fs().DeleteObject(ctx_, ".vorerero.sys", "buckets/bucket/listener.json", {}));
}

// A second shutdown finds the directory already gone and must still succeed, with no background
// task left running.
TEST_F(ObjectTest, ShutdownRemovesTheTemporaryDirectoryAndCanRepeat) {
  const auto tmp = root() / ".vorerero.sys/tmp" / fs().fsUUID();
  ASSERT_TRUE(std::filesystem::exists(tmp));
  EXPECT_FALSE(fs().Shutdown(ctx_));
  EXPECT_FALSE(std::filesystem::exists(tmp));
  EXPECT_FALSE(fs().Shutdown(ctx_));
  EXPECT_EQ(fs().backgroundTasks(), 0u);
}

}  // namespace
}  // namespace vorerero::cmd::fs
