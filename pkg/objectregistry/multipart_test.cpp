// Multipart uploads in the registry: parts overwritten, completion into one
// version, abort, and the listings of uploads.
#include "pkg/objectregistry/multipart.h"

#include <set>
#include <thread>

#include "pkg/objectregistry/errors.h"
#include "pkg/objectregistry/registry_test_fixture.h"

namespace vorerero::objectregistry::testing {
namespace {

// Runs the registry's multipart calls against database tables and checks both the results and the
// rows left behind. Start registers an upload whose upstream ID is made from its key, and Part
// stores a part whose ETags and upstream size are derived from its size, so a test can tell from a
// value which upload wrote it. On these helpers rest the tests of replacement, completion, abort
// and listing. Many row counts cover a whole table, so they rely on no other uploads being
// present.
class MultipartTest : public RegistryTest {
 protected:
  std::string Start(const conf::VirtualBucket& b, const std::string& key) {
    auto tx = reg_->RegisterMultipartUpload(
        ctx_, ObjectArgs{.Name = key, .Bucket = b, .Metadata = {{"content-type", "text/plain"}}});
    // EXPECT rather than ASSERT, since a fatal GoogleTest assertion cannot be used in a function
    // that returns a value.
    EXPECT_TRUE(tx);
    tx->SetUpstreamUploadID("up-" + key);
    tx->SetSegmentConfig(SegmentConfig{.Dispersal = DispersalMethod::Replication});
    Error err = tx->Commit(ctx_);
    EXPECT_FALSE(err) << err.Message();
    return tx->UploadID();
  }
  // Returns Commit's error instead of checking it, so that a test can also expect a part to be
  // refused.
  Error Part(const conf::VirtualBucket& b, const std::string& key, const std::string& id, int n, int64_t size) {
    auto tx =
        reg_->RegisterObjectPart(ctx_, ObjectPartArgs{.Bucket = b, .Object = key, .UploadID = id, .PartNumber = n});
    EXPECT_TRUE(tx);
    tx->SetPartSize(size);
    // The upstream size differs from the plain one, so that mixing up the two columns would show:
    // 33 is stored with 65.
    tx->SetUpstreamPartSize(size + 32);
    tx->SetPartETag("etag-" + std::to_string(size));
    tx->SetUpstreamPartETag("up-" + std::to_string(size));
    return tx->Commit(ctx_);
  }
};

TEST_F(MultipartTest, APartUploadedAgainReplacesItsRowAndPartsLoadInOrder) {
  const std::string id = Start(bucket_, "k");
  // Part 3 comes first and again last, so the test covers both the ordering by part number and the
  // replacement of 30 by 33.
  for (auto [n, size] : std::vector<std::pair<int, int64_t>>{{3, 30}, {1, 10}, {2, 20}, {3, 33}})
    ASSERT_FALSE(Part(bucket_, "k", id, n, size));
  auto got = reg_->GetVirtualMultipartUploadInfo(ctx_, bucket_, "k", id);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->UpstreamID, "up-k");
  EXPECT_EQ(got->Metadata.at("content-type"), "text/plain");
  EXPECT_EQ(got->SegmentConfig.Dispersal, DispersalMethod::Replication);
  std::vector<int> numbers;
  for (const MultipartUploadPart& p : got->UploadedParts) numbers.push_back(p.PartNumber);
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3}));
  const auto parts = got->Parts();
  EXPECT_EQ(parts.at(3).Size, 33);
  EXPECT_EQ(parts.at(3).UpstreamSize, 65);
  EXPECT_EQ(parts.at(3).ETag, "etag-33");
  // A part of an upload that does not exist is refused by the database.
  EXPECT_TRUE(Part(bucket_, "k", "no-such-upload", 1, 1));
  EXPECT_EQ(reg_->GetVirtualMultipartUploadInfo(ctx_, bucket_, "k", "no-such-upload").error(),
            ErrNoSuchMultipartUpload);
}

// The layer below removes what a replaced upload of a part stored: every
// replaced upstream ETag is reported, by exactly one upload, also when
// uploads of one part number run at once (its first ones too).
TEST_F(MultipartTest, AReplacingUploadReportsTheUpstreamETagItReplacedExactlyOnce) {
  const std::string id = Start(bucket_, "k");
  // Size and ETag are the same in each call; only the upstream ETag tells the uploads apart. The
  // lambda returns what Commit reported as replaced.
  auto upload = [&](int n, const std::string& upstream) {
    auto tx = reg_->RegisterObjectPart(
        ctx_, ObjectPartArgs{.Bucket = bucket_, .Object = "k", .UploadID = id, .PartNumber = n});
    EXPECT_TRUE(tx);
    // The marker is no ETag used here, so a missing transaction also fails the comparison of the
    // results.
    if (!tx) return std::string("<none>");
    tx->SetPartSize(1);
    tx->SetUpstreamPartSize(1);
    tx->SetPartETag("etag");
    tx->SetUpstreamPartETag(upstream);
    Error err = tx->Commit(ctx_);
    EXPECT_FALSE(err) << err.Message();
    return tx->ReplacedUpstreamPartETag();
  };
  EXPECT_EQ(upload(1, "first"), "");
  EXPECT_EQ(upload(1, "second"), "first");
  EXPECT_EQ(upload(1, "second"), "") << "the same upstream object is not a replaced one";
  EXPECT_EQ(upload(2, "other part"), "");

  constexpr int kUploads = 8;
  // Part 3 has no row yet, so its eight uploads also race for the first insert; part 1 already has
  // one, so all eight replace.
  for (int n : {3, 1}) {
    std::vector<std::string> replaced(kUploads);
    // A multiset, so that an ETag reported twice is not hidden as it would be in a set.
    std::multiset<std::string> want;
    // Part 1 still holds "second" from the calls above, and one of the eight uploads must report
    // it.
    if (n == 1) want.insert("second");
    {
      // The jthreads join when this vector goes out of scope, so all results are written before
      // they are read below.
      std::vector<std::jthread> uploads;
      for (int i = 0; i < kUploads; ++i) {
        const std::string upstream = fmt::format("part {} upload {}", n, i);
        want.insert(upstream);
        // The index and the ETag are captured by value because they change with the loop. Each
        // thread writes only its own element of replaced, so no lock is needed.
        uploads.emplace_back([&, i, upstream] { replaced[i] = upload(n, upstream); });
      }
    }
    auto got = reg_->GetVirtualMultipartUploadInfo(ctx_, bucket_, "k", id);
    ASSERT_TRUE(got) << got.error().Message();
    // The ETag left in the row plus the reported ones must make up the whole set: 1 + 7 = 8 for
    // part 3, and 1 + 8 = 9 for part 1 with its earlier "second".
    std::multiset<std::string> accounted{got->Parts().at(n).UpstreamETag};
    for (const std::string& r : replaced) {
      // Empty for the upload that inserted the row, which had nothing to replace.
      if (!r.empty()) accounted.insert(r);
    }
    EXPECT_EQ(accounted, want) << "part " << n << ": each upstream object is either the part's or reported once";
  }
}

TEST_F(MultipartTest, CompletionRegistersOneVersionNamedAfterTheUploadAndRemovesTheUpload) {
  const conf::VirtualBucket b = NewBucket("versioned", "Enabled");
  const std::string id = Start(b, "k");
  for (int n : {1, 2, 3}) ASSERT_FALSE(Part(b, "k", id, n, int64_t{n} * 10));
  auto upload = reg_->GetVirtualMultipartUploadInfo(ctx_, b, "k", id);
  ASSERT_TRUE(upload);
  // Part 3 is uploaded but left out of the list, so the size is 10 + 20 = 30 and the object must
  // show two parts.
  auto done = reg_->CompleteMultipartUpload(ctx_, b, "k", id, 30, "etag-2", {1, 2}, Instance(30));
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->ID, id);
  EXPECT_EQ(done->Parts, (std::vector<ObjectPart>{{1, 10}, {2, 20}}));
  EXPECT_EQ(done->VersionID.size(), 11u);
  // The version id is the completion's time, not the upload's start.
  const int64_t started =
      std::chrono::duration_cast<std::chrono::nanoseconds>(upload->Initiated.time_since_epoch()).count();
  EXPECT_GT(done->ModTime, started);
  // The extended attributes must be stored as an empty record, not as null.
  EXPECT_EQ(Rows("objects", "id = '" + id + "' AND latest AND parts IS NOT NULL AND ext_attrs = '{}'"), 1);
  EXPECT_EQ(Rows("multipart_uploads"), 0);
  // The part that the completion did not name is removed along with the others.
  EXPECT_EQ(Rows("multipart_upload_parts"), 0);
  // The upload is gone: a second completion, and an abort, find nothing.
  EXPECT_EQ(reg_->CompleteMultipartUpload(ctx_, b, "k", id, 30, "e", {1}, Instance(30)).error(),
            ErrNoSuchMultipartUpload);
  EXPECT_EQ(reg_->AbortMultipartUpload(ctx_, b, "k", id).Err, ErrNoSuchMultipartUpload);
}

TEST_F(MultipartTest, AFailedCompletionLeavesTheUploadForAnotherTry) {
  const std::string id = Start(bucket_, "k");
  ASSERT_FALSE(Part(bucket_, "k", id, 1, 10));
  // Refused while the part list is matched, before a transaction for the object is even built.
  EXPECT_FALSE(reg_->CompleteMultipartUpload(ctx_, bucket_, "k", id, 10, "e", {1, 2}, Instance(10)));    // no part 2
  // The part list is valid here, so this one gets past the matching and fails on the empty segment
  // instance.
  EXPECT_FALSE(reg_->CompleteMultipartUpload(ctx_, bucket_, "k", id, 10, "e", {1}, SegmentInstance{}));  // no shard
  EXPECT_EQ(Rows("objects"), 0);
  EXPECT_EQ(Rows("multipart_upload_parts"), 1);
  // The same upload ID still works, so neither failure left an object under it or used up the
  // upload.
  EXPECT_TRUE(reg_->CompleteMultipartUpload(ctx_, bucket_, "k", id, 10, "e", {1}, Instance(10)));
}

// The version and the upload's removal commit together: a completion whose
// upload cannot be removed records no version (which would leave the upload
// naming its parts' cached objects for good, and a retried completion
// meeting the version's id), and is taken up again once it can.
TEST_F(MultipartTest, ACompletionWhoseUploadCannotBeRemovedRecordsNothing) {
  const std::string id = Start(bucket_, "k");
  ASSERT_FALSE(Part(bucket_, "k", id, 1, 10));
  // Makes deletes from this table fail with the given text, so that the completion breaks at the
  // upload's removal.
  Refuse("multipart_uploads", "DELETE", "uploads are kept");
  auto failed = reg_->CompleteMultipartUpload(ctx_, bucket_, "k", id, 10, "e", {1}, Instance(10));
  ASSERT_FALSE(failed);
  // The text shows that the completion failed on the refused delete and not on something earlier.
  EXPECT_NE(failed.error().Message().find("uploads are kept"), std::string::npos) << failed.error().Message();
  EXPECT_EQ(Rows("objects"), 0);
  // Tasks queued along with the completion must be undone with it.
  EXPECT_EQ(Rows("tasks"), 0);
  EXPECT_EQ(Rows("multipart_upload_parts"), 1);

  Allow("multipart_uploads");
  // The same arguments succeed once deletes are allowed again, so the failed try left nothing in
  // the way.
  auto done = reg_->CompleteMultipartUpload(ctx_, bucket_, "k", id, 10, "e", {1}, Instance(10));
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(Rows("objects", "id = '" + id + "'"), 1);
  EXPECT_EQ(Rows("multipart_uploads"), 0);
}

TEST_F(MultipartTest, AbortRemovesTheUploadAndReturnsItWithItsParts) {
  const std::string id = Start(bucket_, "k");
  // Uploaded in reverse, so that finding part 1 first below proves the order by part number.
  ASSERT_FALSE(Part(bucket_, "k", id, 2, 20));
  ASSERT_FALSE(Part(bucket_, "k", id, 1, 10));
  auto aborted = reg_->AbortMultipartUpload(ctx_, bucket_, "k", id);
  ASSERT_FALSE(aborted.Err) << aborted.Err.Message();
  // The rows are gone after the abort, so the upstream ID has to come back with the result.
  EXPECT_EQ(aborted.Value.UpstreamID, "up-k");
  ASSERT_EQ(aborted.Value.UploadedParts.size(), 2u);
  EXPECT_EQ(aborted.Value.UploadedParts[0].PartNumber, 1);
  EXPECT_EQ(Rows("multipart_uploads"), 0);
  EXPECT_EQ(Rows("multipart_upload_parts"), 0);
  EXPECT_EQ(reg_->AbortMultipartUpload(ctx_, bucket_, "k", id).Err, ErrNoSuchMultipartUpload);
}

TEST_F(MultipartTest, UploadListingsPageByKeyAndUploadIDAndByAge) {
  std::vector<std::string> ids;
  // Two uploads share the key "b", so a page boundary can fall between uploads of one key.
  for (const char* k : {"a/1", "a/2", "b", "b"}) ids.push_back(Start(bucket_, k));
  auto grouped = reg_->ListMultipartUploads(ctx_, bucket_, "", "", "", "/", 10);
  ASSERT_TRUE(grouped);
  // With "/" as delimiter, "a/1" and "a/2" fold into the prefix "a/", which leaves the two uploads
  // of "b".
  EXPECT_EQ(grouped->Prefixes, std::vector<std::string>{"a/"});
  ASSERT_EQ(grouped->Uploads.size(), 2u);

  auto first = reg_->ListMultipartUploads(ctx_, bucket_, "b", "", "", "", 1);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->IsTruncated);
  EXPECT_EQ(first->NextMarker, "b");
  // Both pages are at key "b", so the key marker alone could not tell where to go on; the upload
  // ID marker does.
  auto second = reg_->ListMultipartUploads(ctx_, bucket_, "b", first->NextMarker, first->NextUploadIDMarker, "", 1);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->Uploads.size(), 1u);
  EXPECT_FALSE(second->IsTruncated);
  EXPECT_NE(second->Uploads[0].UploadID, first->Uploads[0].UploadID);

  // The cutoff lies an hour ahead and takes in all four uploads, so the limit of 3 truncates the
  // list, and the earliest upload comes first.
  auto old = reg_->ListMultipartUploadsInitiatedBefore(ctx_, bucket_.ID, std::chrono::system_clock::now() + 1h, 3);
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->IsTruncated);
  ASSERT_EQ(old->Uploads.size(), 3u);
  EXPECT_EQ(old->Uploads[0].UploadID, ids[0]);
  // A cutoff an hour back lies before all of them, which gives an empty list and no error.
  auto none = reg_->ListMultipartUploadsInitiatedBefore(ctx_, bucket_.ID, std::chrono::system_clock::now() - 1h, 3);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Uploads.empty());
}

}  // namespace
}  // namespace vorerero::objectregistry::testing
