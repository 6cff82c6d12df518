/*
 * Runs uploads from start to completion or abort against a store in a real directory and checks
 * both the answers and the files left on disk. The fixture makes one bucket, and its helpers
 * supply the upload IDs and part ETags that later calls need. Joining parts happens in a
 * background worker, so some tests poll the disk or the worker count, and one plays a second
 * process by taking file locks itself.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "cmd/errors/object_api_errors.h"
#include "cmd/errors/storage_errors.h"
#include "cmd/etag.h"
#include "cmd/fs/testing/store_fixture.h"
#include "cmd/fs/uploads.h"
#include "pkg/lock/locked_file.h"

namespace vorerero::cmd::fs {
namespace {

using testing::isA;
using testing::StoreTest;
using testing::Upload;

// The smallest size allowed for a part that is not the last.
constexpr int64_t kMiB5 = 5242880;

// Waits until some task waits for a file lock on path (as /proc/locks shows).
bool waitForLockWaiter(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // /proc/locks, which exists on Linux, names a file as major:minor:inode. The colon in front and
  // the space behind keep inode 12 from matching 112 or 123.
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  // Polls 500 times with 10 ms between, about five seconds, before giving up.
  for (int i = 0; i < 500; ++i) {
    std::istringstream locks(testing::readFile("/proc/locks"));
    for (std::string line; std::getline(locks, line);) {
      // The arrow marks a lock request that is blocked behind another; a lock that is merely held
      // has none.
      if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Adds a bucket named "bucket" to the store fixture, along with helpers that report a failure
// without stopping the test.
class MultipartTest : public StoreTest {
 protected:
  void SetUp() override {
    // The base class sets up first, since makeBucket needs a store to work on.
    StoreTest::SetUp();
    makeBucket("bucket");
  }
  std::string newUpload(const std::string& object) {
    auto id = fs().NewMultipartUpload(ctx_, "bucket", object, {});
    EXPECT_TRUE(id) << id.error().Message();
    // After a failure the ID is empty; the test goes on and its later calls fail too.
    return id.value_or("");
  }
  PartInfo putPart(const std::string& object, const std::string& id, int64_t n, const std::string& data) {
    Upload up(data);
    auto p = fs().PutObjectPart(ctx_, "bucket", object, id, n, *up, {});
    EXPECT_TRUE(p) << p.error().Message();
    return p.value_or(PartInfo{});
  }
  // The directory that holds the object's uploads.json and one subdirectory per upload.
  std::filesystem::path objectDir(const std::string& object) {
    return root() / ".vorerero.sys/multipart/bucket" / object;
  }
};

// Shows that completion moves the worker's file and does not copy it: a rename keeps the inode
// number, whereas a newly joined file would have another.
TEST_F(MultipartTest, CompleteWithEveryPartRenamesTheAppendedFile) {
  const std::string id = newUpload("big");
  // Two parts of exactly the minimum size, then a last part of one byte, which is exempt from it.
  const std::string p1(kMiB5, 'a'), p2(kMiB5, 'b'), p3 = "c";
  std::vector<CompletePart> parts;
  int64_t n = 1;
  for (const std::string* data : {&p1, &p2, &p3}) {
    parts.push_back({n, putPart("big", id, n, *data).ETag});
    ++n;
  }
  // Once the worker has appended every part, completion moves its file.
  const auto appendFile = root() / ".vorerero.sys/tmp" / fs().fsUUID() / id;
  const auto total = static_cast<std::uintmax_t>(p1.size() + p2.size() + p3.size());
  // Waits up to about five seconds for the file to reach 10485761 bytes, that is twice 5242880
  // plus 1. Completing sooner would leave no finished file whose inode could be compared.
  for (int i = 0; i < 500 && !(std::filesystem::exists(appendFile) && std::filesystem::file_size(appendFile) == total);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  struct stat appended {};
  // The inode must be read before completion, as the file leaves this path then.
  ASSERT_EQ(::stat(appendFile.c_str(), &appended), 0);
  auto oi = fs().CompleteMultipartUpload(ctx_, "bucket", "big", id, parts, {});
  ASSERT_TRUE(oi) << oi.error().Message();
  struct stat object {};
  ASSERT_EQ(::stat((root() / "bucket/big").c_str(), &object), 0);
  EXPECT_EQ(object.st_ino, appended.st_ino);
  EXPECT_TRUE(oi->ETag.ends_with("-3"));
  // 32 hex digits plus "-3" make 34 characters.
  EXPECT_EQ(oi->ETag.size(), 34u);
  EXPECT_EQ(get("bucket", "big").value(), p1 + p2 + p3);
  EXPECT_TRUE(std::filesystem::exists(meta("bucket", "big")));
  // The last upload of the object has ended, so its list and directory are gone as well.
  EXPECT_FALSE(std::filesystem::exists(objectDir("big")));
  auto uploads = fs().ListMultipartUploads(ctx_, "bucket", "", "", "", "", 100);
  ASSERT_TRUE(uploads);
  EXPECT_TRUE(uploads->Uploads.empty());
  EXPECT_TRUE(isA<InvalidUploadID>(fs().ListObjectParts(ctx_, "bucket", "big", id, 0, 0, {}).error()));
  EXPECT_EQ(fs().appendWorkers(), 0u);
}

// Leaving out part 2 makes the request differ from the record, so the worker's file cannot be used
// and parts 1 and 3 are joined on the spot.
TEST_F(MultipartTest, CompleteWithASubsetConcatenates) {
  const std::string id = newUpload("sub");
  const std::string p1(kMiB5, 'a');
  auto e1 = putPart("sub", id, 1, p1).ETag;
  putPart("sub", id, 2, "skipped");
  auto e3 = putPart("sub", id, 3, "tail").ETag;
  auto oi = fs().CompleteMultipartUpload(ctx_, "bucket", "sub", id, {{1, e1}, {3, e3}}, {});
  ASSERT_TRUE(oi) << oi.error().Message();
  EXPECT_TRUE(oi->ETag.ends_with("-2"));
  EXPECT_EQ(get("bucket", "sub").value(), p1 + "tail");
  EXPECT_FALSE(std::filesystem::exists(objectDir("sub")));
  // Counts the entries in the store's temporary directory. Zero means that the worker's file, the
  // joined file and the parts' temporary files have all been cleared away.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root() / ".vorerero.sys/tmp" / fs().fsUUID()),
                          std::filesystem::directory_iterator()),
            0);
}

// Each refused completion must leave the upload usable, since the same ID is completed
// successfully at the end.
TEST_F(MultipartTest, CompleteRefusals) {
  const std::string id = newUpload("obj");
  // 5242879 bytes, one short of the minimum, so part 1 may stand last but not before another part.
  auto e1 = putPart("obj", id, 1, std::string(kMiB5 - 1, 'a')).ETag;
  auto e2 = putPart("obj", id, 2, "b").ETag;
  // In order: part 1 too small ahead of part 2, a wrong ETag for part 1, a part never uploaded,
  // and a number below 1. The empty list has no entry to fail the part checks and ends as
  // ObjectNotFound.
  const struct {
    std::vector<CompletePart> parts;
    std::function<bool(const Error&)> want;
  } cases[] = {
      {{{1, e1}, {2, e2}}, isA<PartTooSmall>}, {{{1, e2}}, isA<InvalidPart>}, {{{7, e1}}, isA<InvalidPart>},
      {{{0, e1}}, isA<InvalidPart>},           {{}, isA<ObjectNotFound>},
  };
  for (const auto& c : cases) {
    auto oi = fs().CompleteMultipartUpload(ctx_, "bucket", "obj", id, c.parts, {});
    ASSERT_FALSE(oi);
    EXPECT_TRUE(c.want(oi.error())) << oi.error().Message();
  }
  // The ETag is not valid hex. Any error will do here; its kind is left open.
  auto notHex = fs().CompleteMultipartUpload(ctx_, "bucket", "obj", id, {{1, "zz"}}, {});
  EXPECT_FALSE(notHex);
  // A one-part upload of one byte completes.
  auto one = fs().CompleteMultipartUpload(ctx_, "bucket", "obj", id, {{2, e2}}, {});
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(get("bucket", "obj").value(), "b");
}

// Malformed, path-climbing and well-formed but unknown IDs must all get the same answer from the
// four calls that take an upload ID.
TEST_F(MultipartTest, UnknownAndHostileUploadIDs) {
  // Gives the object an upload list, so the refusals below are due to the ID and not to an object
  // without uploads.
  newUpload("obj");
  for (const std::string id :
       {"not-a-uuid", "../../../x", "00000000-0000-0000-0000-000000000000", "6F9619FF-8B86-D011-B42D-00C04FC964FF"}) {
    Upload up("x");
    EXPECT_TRUE(isA<InvalidUploadID>(fs().PutObjectPart(ctx_, "bucket", "obj", id, 1, *up, {}).error())) << id;
    EXPECT_TRUE(isA<InvalidUploadID>(fs().ListObjectParts(ctx_, "bucket", "obj", id, 0, 0, {}).error())) << id;
    EXPECT_TRUE(isA<InvalidUploadID>(fs().AbortMultipartUpload(ctx_, "bucket", "obj", id, {}))) << id;
    // The part list is empty so that no complaint about a part can come before the one about the
    // ID.
    EXPECT_TRUE(isA<InvalidUploadID>(fs().CompleteMultipartUpload(ctx_, "bucket", "obj", id, {}, {}).error())) << id;
  }
  const std::string id = newUpload("obj");
  // Two values below the allowed range of 1 to 10000 and the first one above it.
  for (int64_t n : {0, -1, 10001}) {
    Upload up("x");
    EXPECT_TRUE(isA<InvalidPart>(fs().PutObjectPart(ctx_, "bucket", "obj", id, n, *up, {}).error())) << n;
  }
}

// Parts are sent out of order and part 3 twice. The listing must come back sorted by number, with
// the later part 3 in place of the first.
TEST_F(MultipartTest, PartsAreReplacedAndListed) {
  const std::string id = newUpload("obj");
  putPart("obj", id, 3, "first");
  auto second = putPart("obj", id, 3, "second");
  putPart("obj", id, 1, "one");
  putPart("obj", id, 2, "two");
  // A part without any bytes is accepted and gets the ETag of empty content.
  putPart("obj", id, 4, "");
  EXPECT_EQ(testing::readFile(objectDir("obj") / id / "object3"), "second");
  auto all = fs().ListObjectParts(ctx_, "bucket", "obj", id, 0, 0, {});
  ASSERT_TRUE(all);
  // Five writes but four parts, since the second write of part 3 replaced the first.
  ASSERT_EQ(all->Parts.size(), 4u);
  EXPECT_EQ(all->Parts[2].ETag, second.ETag);
  EXPECT_EQ(all->Parts[3].ETag, emptyETag);
  // Marker 2 with room for two reaches the end, so nothing is truncated. Room for one stops at
  // part 3 and names it as the next marker. Marker 9 is no recorded part, so the listing starts
  // from the first.
  const struct {
    int64_t marker, max;
    std::vector<int64_t> want;
    bool truncated;
    int64_t next;
  } cases[] = {{2, 2, {3, 4}, false, 0}, {2, 1, {3}, true, 3}, {9, 0, {1, 2, 3, 4}, false, 0}};
  for (const auto& c : cases) {
    auto page = fs().ListObjectParts(ctx_, "bucket", "obj", id, c.marker, c.max, {});
    ASSERT_TRUE(page);
    std::vector<int64_t> got;
    for (const auto& p : page->Parts) got.push_back(p.PartNumber);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(page->IsTruncated, c.truncated);
    EXPECT_EQ(page->NextPartNumberMarker, c.next);
  }
}

// Declares 10 bytes but supplies 3. Neither the record nor the upload's directory may show a trace
// of the part.
TEST_F(MultipartTest, ShortPartLeavesNothing) {
  const std::string id = newUpload("obj");
  Upload up("abc", 10);
  EXPECT_TRUE(isA<IncompleteBody>(fs().PutObjectPart(ctx_, "bucket", "obj", id, 1, *up, {}).error()));
  EXPECT_TRUE(fs().ListObjectParts(ctx_, "bucket", "obj", id, 0, 0, {})->Parts.empty());
  EXPECT_FALSE(std::filesystem::exists(objectDir("obj") / id / "object1"));
}

TEST_F(MultipartTest, UploadListsAndAbort) {
  const std::string a = newUpload("x/y");
  const std::string b = newUpload("x/y");
  newUpload("z");
  // Compares the raw text, because the stored format is shared with other processes using the same
  // directory. The comparison stops before the time, which differs from run to run.
  const std::string list = testing::readFile(objectDir("x/y") / "uploads.json");
  EXPECT_TRUE(list.starts_with("{\"version\":\"1.0.0\",\"format\":\"fs\",\"uploadIds\":[{\"uploadId\":\"" + a +
                               "\",\"deleted\":false,\"initiated\":\""));

  auto page = fs().ListMultipartUploads(ctx_, "bucket", "", "", "", "", 100);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Uploads.size(), 3u);
  // Uploads of one object are listed in the order they were started, so a comes before b.
  EXPECT_EQ(page->Uploads[0].UploadID, a);
  EXPECT_EQ(page->Uploads[1].UploadID, b);
  EXPECT_FALSE(page->IsTruncated);
  EXPECT_EQ(page->NextKeyMarker, "");

  auto delimited = fs().ListMultipartUploads(ctx_, "bucket", "", "", "", "/", 100);
  ASSERT_TRUE(delimited);
  // Both uploads of "x/y" fold into the single prefix "x/", while "z" has no slash and stays an
  // upload.
  EXPECT_EQ(delimited->CommonPrefixes, std::vector<std::string>{"x/"});
  ASSERT_EQ(delimited->Uploads.size(), 1u);
  EXPECT_EQ(delimited->Uploads[0].Object, "z");

  // Paging by one resumes the parked walk.
  auto first = fs().ListMultipartUploads(ctx_, "bucket", "", "", "", "", 1);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->IsTruncated);
  // The marker names upload a of "x/y", so b is read from that object's own list and fills the one
  // place in the page.
  auto next = fs().ListMultipartUploads(ctx_, "bucket", "", first->NextKeyMarker, first->NextUploadIDMarker, "", 1);
  ASSERT_TRUE(next);
  ASSERT_EQ(next->Uploads.size(), 1u);
  EXPECT_EQ(next->Uploads[0].UploadID, b);

  // With no room nothing is looked up, so the answer cannot claim to be complete and is marked
  // truncated.
  auto zero = fs().ListMultipartUploads(ctx_, "bucket", "", "", "", "", 0);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->IsTruncated);
  EXPECT_TRUE(zero->Uploads.empty());

  // Abort returns an Error, which tests false on success. With b still open the list has to stay;
  // after b's abort it goes, and the emptied parent "x" goes with it.
  EXPECT_FALSE(fs().AbortMultipartUpload(ctx_, "bucket", "x/y", a, {}));
  EXPECT_TRUE(std::filesystem::exists(objectDir("x/y") / "uploads.json"));
  EXPECT_FALSE(fs().AbortMultipartUpload(ctx_, "bucket", "x/y", b, {}));
  EXPECT_FALSE(std::filesystem::exists(objectDir("x")));
  EXPECT_TRUE(isA<InvalidUploadID>(fs().AbortMultipartUpload(ctx_, "bucket", "x/y", b, {})));
}

// An empty list file stands for an interrupted write. Listing reports it as an error, but abort
// treats it as a list without entries and deletes it.
TEST_F(MultipartTest, EmptiedUploadListDoesNotBlockAbort) {
  const std::string id = newUpload("obj");
  testing::writeFile(objectDir("obj") / "uploads.json", "");
  EXPECT_FALSE(fs().ListMultipartUploads(ctx_, "bucket", "", "", "", "", 10));
  EXPECT_FALSE(fs().AbortMultipartUpload(ctx_, "bucket", "obj", id, {}));
  EXPECT_FALSE(std::filesystem::exists(objectDir("obj")));
}

// A store in another process writing a part holds the object's upload list
// shared and then waits for the upload's record: completion and abort here
// must not hold that record meanwhile, or both wait for ever.
TEST_F(MultipartTest, CompleteAndAbortTakeFileLocksInThePartWritersOrder) {
  // A new upload is needed in each round, because the round before has ended its own.
  for (bool complete : {true, false}) {
    const std::string id = newUpload("obj");
    auto e1 = putPart("obj", id, 1, "one").ETag;
    // Opened directly through the lock package and not through the store's pool, so it conflicts
    // with the store as another process's lock would.
    auto peerList = lock::RLockedOpenFile((objectDir("obj") / "uploads.json").string());
    ASSERT_TRUE(peerList);
    // Runs on another thread because the call blocks until the peer lets go of the list.
    auto ending = std::async(std::launch::async, [&]() -> Error {
      if (complete) {
        auto oi = fs().CompleteMultipartUpload(ctx_, "bucket", "obj", id, {{1, e1}}, {});
        return oi ? Error() : oi.error();
      }
      return fs().AbortMultipartUpload(ctx_, "bucket", "obj", id, {});
    });
    // Makes sure the call has reached the list and is waiting there. Trying the record earlier
    // could succeed merely because the call had not begun.
    ASSERT_TRUE(waitForLockWaiter(objectDir("obj") / "uploads.json"));
    // The peer now takes the upload's record, as its part write would.
    auto peerRecord = lock::TryLockedOpenFile((objectDir("obj") / id / "fs.json").string(), O_RDWR, 0);
    // A failure here must not end the test on the spot: the peer's list has to be closed below, or
    // the waiting call would never finish.
    EXPECT_TRUE(peerRecord) << (complete ? "completion" : "abort") << " holds the upload's record";
    if (peerRecord) (void)peerRecord->Close();
    (void)(*peerList)->Close();
    EXPECT_FALSE(ending.get());
  }
}

// Abort may arrive while the worker is still joining parts. It must have ended the worker by the
// time it returns, since the count is checked at once and without polling.
TEST_F(MultipartTest, AbortDuringBackgroundAppendStopsTheWorker) {
  const std::string id = newUpload("obj");
  putPart("obj", id, 2, "two");  // nothing to append until part 1 arrives
  // Part 1 arriving lets the worker append both parts, which puts the abort that follows in the
  // middle of its work or close to it.
  putPart("obj", id, 1, "one");
  EXPECT_FALSE(fs().AbortMultipartUpload(ctx_, "bucket", "obj", id, {}));
  EXPECT_EQ(fs().appendWorkers(), 0u);
  EXPECT_FALSE(std::filesystem::exists(root() / ".vorerero.sys/tmp" / fs().fsUUID() / id));
}

}  // namespace
}  // namespace vorerero::cmd::fs
