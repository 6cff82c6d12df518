// Multipart uploads of the Azure gateway against Azurite.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "cmd/errors/object_api_errors.h"
#include "cmd/gateway/azure/multipart_records.h"
#include "cmd/gateway/azure/testing/azurite_suite.h"
#include "cmd/gateway/testing/upload_data.h"
#include "cmd/get_object_reader.h"
#include "pkg/base/encoding.h"

namespace vorerero::cmd::azure {
namespace {

using gateway::testing::NewUpload;
using gateway::testing::PatternMD5;

constexpr int64_t kMiB = int64_t{1024} * 1024;

// Errors are matched by type, so a test doesn't depend on the wording of a message.
template <class T>
bool isA(const Error& e) {
  return errors::As<T>(e) != nullptr;
}

// Each test gets a bucket of its own, so listing the hidden records or the pending uploads shows
// only what that test left behind.
class AzureMultipartTest : public testing::AzuriteSuite {
 protected:
  void SetUp() override {
    AzuriteSuite::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the code
    // below would go on to use the gateway.
    if (IsSkipped()) return;
    b_ = NewBucketName();
    // Calls that return a plain Error convert to true on failure, hence ASSERT_FALSE here. A
    // Result converts the other way, to true on success.
    ASSERT_FALSE(gw_->MakeBucketWithLocation(ctx_, b_, ""));
  }
  // A failure is recorded but doesn't stop the test, since ASSERT can't be used in a function that
  // returns a value. The caller then goes on with an empty ID.
  std::string start(const std::string& object, const Metadata& meta = {}) {
    ObjectOptions opts;
    opts.UserDefined = meta;
    auto id = gw_->NewMultipartUpload(ctx_, b_, object, opts);
    EXPECT_TRUE(id) << id.error().Message();
    return id ? *id : std::string();
  }
  // `size` is how many bytes the reader yields and `declared` is the length announced for them, -1
  // meaning unknown. The bytes follow from size and seed, so PatternMD5 with the same pair gives
  // the expected ETag.
  Result<PartInfo> part(const std::string& object, const std::string& id, int64_t n, int64_t size, uint8_t seed,
                        int64_t declared) {
    auto u = NewUpload(size, seed, declared);
    return gw_->PutObjectPart(ctx_, b_, object, id, n, *u.reader, {});
  }
  std::string b_;
};

TEST_F(AzureMultipartTest, PartsOfEveryKindCompleteInOrder) {
  // The metadata is given when the upload starts but is checked on the finished object, so it has
  // to survive in between.
  const std::string id = start("obj", {{"x-amz-meta-k", "v"}, {"Content-Type", "text/plain"}});
  auto p1 = part("obj", id, 1, 5 * kMiB, 1, 5 * kMiB);
  auto p2 = part("obj", id, 2, 100 * kMiB + 1, 2, 100 * kMiB + 1);
  auto p3 = part("obj", id, 3, 3 * kMiB, 3, -1);  // unknown size: sent as blocks too
  // The nested choice names the first part that failed: p1's error if p1 failed, else p2's, else
  // p3's.
  ASSERT_TRUE(p1 && p2 && p3) << (p1 ? p2 ? p3.error() : p2.error() : p1.error()).Message();
  EXPECT_EQ(p1->ETag, PatternMD5(5 * kMiB, 1));
  EXPECT_EQ(p3->Size, 3 * kMiB);

  // The record is read straight from the service, which pins its stored form as well as what the
  // gateway reports from it.
  auto record = gw_->client().GetBlobBytes(ctx_, b_, getAzureMetadataPartName("obj", id, 2));
  ASSERT_TRUE(record);
  auto j = nlohmann::json::parse(*record);
  EXPECT_EQ(j["version"], "1");
  EXPECT_EQ(j["Size"], 100 * kMiB + 1);
  // One byte over 100 MiB makes a second block: 104857600 bytes, then 1.
  EXPECT_EQ(j["blockIDs"].size(), 2u);
  EXPECT_EQ(j["etag"], p2->ETag);

  // A part sent again replaces the first attempt.
  auto again = part("obj", id, 1, 5 * kMiB, 4, 5 * kMiB);
  // Seed 4 in place of 1 gives part 1 new bytes and a new ETag at the same size, so the completion
  // below has to name this ETag and not p1's.
  ASSERT_TRUE(again);
  auto oi = gw_->CompleteMultipartUpload(ctx_, b_, "obj", id,
                                         {{.PartNumber = 1, .ETag = again->ETag},
                                          {.PartNumber = 2, .ETag = p2->ETag},
                                          {.PartNumber = 3, .ETag = p3->ETag}},
                                         {});
  ASSERT_TRUE(oi) << oi.error().Message();
  // 5 MiB, 100 MiB + 1 and 3 MiB add up to 113246209 bytes. A leftover first attempt at part 1
  // would add another 5 MiB.
  EXPECT_EQ(oi->Size, 5 * kMiB + 100 * kMiB + 1 + 3 * kMiB);
  EXPECT_EQ(oi->UserDefined.at("X-Amz-Meta-K"), "v");
  EXPECT_EQ(oi->ContentType, "text/plain");
  auto r = gw_->GetObjectNInfo(ctx_, b_, "obj", nullptr, {}, noLock, {});
  ASSERT_TRUE(r);
  // Both sides are hashed as streams, so the 108 MiB object is never held in memory. The loop
  // regenerates the parts in part order, with seed 4 for the replaced part 1; any other order
  // would give another digest.
  digest::Hasher whole(digest::Algorithm::kMD5), want(digest::Algorithm::kMD5);
  ASSERT_TRUE(io::Copy(whole, **r));
  for (auto [size, seed] : {std::pair<int64_t, uint8_t>{5 * kMiB, 4}, {100 * kMiB + 1, 2}, {3 * kMiB, 3}}) {
    gateway::testing::PatternReader p(size, seed);
    ASSERT_TRUE(io::Copy(want, p));
  }
  EXPECT_EQ(whole.Sum(), want.Sum());
  // The records are gone with the upload.
  auto left = gw_->client().ListBlobs(ctx_, b_, std::string(kHiddenPrefix), "", "", 0);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->Blobs.empty());
  EXPECT_TRUE(isA<InvalidUploadID>(gw_->ListObjectParts(ctx_, b_, "obj", id, 0, 10, {}).error()));
}

// Each refused completion must leave the upload as it was, because the last step completes the
// same ID.
TEST_F(AzureMultipartTest, CompletionRefusals) {
  const std::string id = start("obj");
  auto small = part("obj", id, 1, 4 * kMiB, 1, 4 * kMiB);
  auto tail = part("obj", id, 2, 1 * kMiB, 2, 1 * kMiB);
  ASSERT_TRUE(small && tail);
  // The ETag is compared as given: the right digest wrapped in quote characters doesn't match.
  auto quoted =
      gw_->CompleteMultipartUpload(ctx_, b_, "obj", id, {{.PartNumber = 1, .ETag = "\"" + small->ETag + "\""}}, {});
  EXPECT_TRUE(isA<InvalidPart>(quoted.error()));
  auto tooSmall = gw_->CompleteMultipartUpload(
      ctx_, b_, "obj", id, {{.PartNumber = 1, .ETag = small->ETag}, {.PartNumber = 2, .ETag = tail->ETag}}, {});
  ASSERT_FALSE(tooSmall);
  const auto* pts = errors::As<PartTooSmall>(tooSmall.error());
  ASSERT_NE(pts, nullptr) << tooSmall.error().Message();
  // Part 1 is named although part 2 is smaller still: the minimum size doesn't apply to the last
  // part.
  EXPECT_EQ(pts->PartNumber, 1);
  // Part 9 was never sent, and that shows as ObjectNotFound, not as the InvalidPart a wrong ETag
  // gives.
  auto missing = gw_->CompleteMultipartUpload(ctx_, b_, "obj", id, {{.PartNumber = 9, .ETag = small->ETag}}, {});
  EXPECT_TRUE(isA<ObjectNotFound>(missing.error())) << missing.error().Message();
  // Nothing was committed; the upload still completes with the one part.
  auto done = gw_->CompleteMultipartUpload(ctx_, b_, "obj", id, {{.PartNumber = 1, .ETag = small->ETag}}, {});
  ASSERT_TRUE(done) << done.error().Message();
  // The same 4 MiB part that was too small before part 2 is accepted here, being the last one in
  // the list.
  EXPECT_EQ(done->Size, 4 * kMiB);
}

TEST_F(AzureMultipartTest, UploadIDsAbortAndTwoUploadsOfOneObject) {
  EXPECT_TRUE(isA<InvalidUploadID>(part("o", "0123456789abcdef", 1, 1, 1, 1).error()));
  const std::string id = start("o");
  ASSERT_TRUE(part("o", id, 1, 10, 1, 10));
  EXPECT_FALSE(gw_->AbortMultipartUpload(ctx_, b_, "o", id, {}));
  // The first abort removed the upload, so a second one no longer knows the ID.
  EXPECT_TRUE(isA<InvalidUploadID>(gw_->AbortMultipartUpload(ctx_, b_, "o", id, {})));
  auto uploads = gw_->ListMultipartUploads(ctx_, b_, "", "", "", "", 100);
  ASSERT_TRUE(uploads);
  EXPECT_TRUE(uploads->Uploads.empty());

  // The first completion commits its blocks and drops the other upload's.
  const std::string first = start("shared"), second = start("shared");
  // The sizes differ, 100 and 200 bytes, so the size of the final object tells which upload it
  // came from.
  auto a = part("shared", first, 1, 100, 1, 100);
  auto b = part("shared", second, 1, 200, 2, 200);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(gw_->CompleteMultipartUpload(ctx_, b_, "shared", first, {{.PartNumber = 1, .ETag = a->ETag}}, {}));
  auto late = gw_->CompleteMultipartUpload(ctx_, b_, "shared", second, {{.PartNumber = 1, .ETag = b->ETag}}, {});
  ASSERT_FALSE(late);
  EXPECT_TRUE(isA<InvalidPart>(late.error())) << late.error().Message();
  // The refused completion must not have touched the object that the first one made.
  auto oi = gw_->GetObjectInfo(ctx_, b_, "shared", {});
  ASSERT_TRUE(oi);
  EXPECT_EQ(oi->Size, 100);
}

TEST_F(AzureMultipartTest, ManyPartsListInNumberOrderAcrossPages) {
  const std::string id = start("many");
  constexpr int kParts = 1200;
  // Tiny parts, sent from a few threads.
  std::vector<std::jthread> senders;
  // The senders share this counter, so it is atomic. The assertion on it runs in the test's own
  // thread.
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    senders.emplace_back([&, t] {
      // Thread t sends 1+t, 9+t, 17+t and so on: thread 0 ends at 1193 and thread 7 at 1200.
      // Together the eight cover each number from 1 to 1200 once, 150 apiece.
      for (int n = 1 + t; n <= kParts; n += 8) {
        if (!part("many", id, n, 1, static_cast<uint8_t>(n), 1)) ++failures;
      }
    });
  }
  // Destroying a jthread joins it, so all parts are sent before the counter is read.
  senders.clear();
  ASSERT_EQ(failures.load(), 0);
  std::vector<int64_t> seen;
  int64_t marker = 0;
  for (int page = 0;; ++page) {
    auto got = gw_->ListObjectParts(ctx_, b_, "many", id, marker, 500, {});
    ASSERT_TRUE(got) << got.error().Message();
    for (const auto& p : got->Parts) seen.push_back(p.PartNumber);
    if (!got->IsTruncated) break;
    marker = got->NextPartNumberMarker;
    // 1200 parts at 500 a page should end on the third page, so this bound only stops a listing
    // that never clears IsTruncated.
    ASSERT_LT(page, 3);
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(kParts));
  // The parts arrived in a mixed order, so this holds only if the listing sorts by number and no
  // page repeats or drops a part.
  for (int i = 0; i < kParts; ++i) ASSERT_EQ(seen[i], i + 1);
  // A marker between part numbers continues after it.
  ASSERT_TRUE(gw_->AbortMultipartUpload(ctx_, b_, "many", id, {}) == Error());
  const std::string sparse = start("sparse");
  for (int n : {1, 2, 4, 5}) ASSERT_TRUE(part("sparse", sparse, n, 1, 1, 1));
  // Marker 3 names no part of this upload. The listing must still go on with 4 and 5.
  auto after3 = gw_->ListObjectParts(ctx_, b_, "sparse", sparse, 3, 10, {});
  ASSERT_TRUE(after3);
  ASSERT_EQ(after3->Parts.size(), 2u);
  EXPECT_EQ(after3->Parts[0].PartNumber, 4);
  EXPECT_FALSE(after3->IsTruncated);
}

}  // namespace
}  // namespace vorerero::cmd::azure
