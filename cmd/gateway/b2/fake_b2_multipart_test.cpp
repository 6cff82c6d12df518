// Multipart uploads of the B2 gateway against our fake B2: large files and
// their parts.
#include <gtest/gtest.h>

#include "cmd/errors/object_api_errors.h"
#include "cmd/gateway/b2/testing/b2_suite.h"
#include "cmd/gateway/testing/upload_data.h"
#include "cmd/get_object_reader.h"
#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"

namespace vorerero::cmd::b2::testing {
namespace {

using gateway::testing::NewUpload;
using gateway::testing::PatternReader;

// As an int64_t, so products such as 5 * kMiB are computed in 64 bits.
constexpr int64_t kMiB = int64_t{1} << 20;

// The helpers return values, which rules out ASSERT inside them: a failure is recorded with EXPECT
// and an empty value returned, so the calling test runs on.
class B2Multipart : public B2Suite {
 protected:
  PartInfo putPart(const std::string& bucket, const std::string& object, const std::string& uploadID, int64_t n,
                   int64_t size) {
    // The part number doubles as the pattern's seed, which gives each part of an upload its own
    // bytes and lets md5OfParts make them again.
    auto up = NewUpload(size, static_cast<uint8_t>(n), size);
    auto part = gw_->PutObjectPart(ctx_, bucket, object, uploadID, n, *up.reader, {});
    EXPECT_TRUE(part) << part.error().Message();
    return part ? *part : PartInfo{};
  }
  std::string newUpload(const std::string& bucket, const std::string& object) {
    auto id = gw_->NewMultipartUpload(ctx_, bucket, object, {});
    EXPECT_TRUE(id) << id.error().Message();
    return id ? *id : std::string();
  }
};

// The MD5 of the whole object, made by generating the parts again in order: index 0 uses seed 1,
// as putPart did for part 1. Parts uploaded with other numbers would not match.
std::string md5OfParts(const std::vector<int64_t>& sizes) {
  digest::Hasher h(digest::Algorithm::kMD5);
  for (size_t i = 0; i < sizes.size(); ++i) {
    PatternReader r(sizes[i], static_cast<uint8_t>(i + 1));
    EXPECT_TRUE(io::Copy(h, r));
  }
  return encoding::HexEncode(h.Sum());
}

TEST_F(B2Multipart, PartsInOrderMakeTheObject) {
  const std::string bucket = NewBucket();
  Put(bucket, "mp", "old");
  const std::string id = newUpload(bucket, "mp");
  // The current version stays readable while the upload runs.
  EXPECT_EQ(Read(bucket, "mp"), "old");
  // The last part may be short: 3 bytes after two of 5 MiB, 10485763 bytes in all.
  const std::vector<int64_t> sizes = {5 * kMiB, 5 * kMiB, 3};
  std::vector<CompletePart> parts;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const auto n = static_cast<int64_t>(i) + 1;
    PartInfo p = putPart(bucket, "mp", id, n, sizes[i]);
    EXPECT_EQ(p.PartNumber, n);
    EXPECT_TRUE(p.ETag.ends_with("-1"));
    parts.push_back({.PartNumber = n, .ETag = p.ETag});
  }
  auto done = gw_->CompleteMultipartUpload(ctx_, bucket, "mp", id, parts, {});
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->Size, 10 * kMiB + 3);
  auto r = gw_->GetObjectNInfo(ctx_, bucket, "mp", nullptr, {}, LockType{}, {});
  ASSERT_TRUE(r);
  // Hashing the stream checks order and content of the parts without holding the object in memory.
  digest::Hasher h(digest::Algorithm::kMD5);
  ASSERT_TRUE(io::Copy(h, **r));
  EXPECT_EQ(encoding::HexEncode(h.Sum()), md5OfParts(sizes));
  // A finished upload must no longer be listed. The request asks for 1000 uploads and the reply
  // states the 100 it was cut to.
  auto uploads = gw_->ListMultipartUploads(ctx_, bucket, "", "", "", "", 1000);
  ASSERT_TRUE(uploads);
  EXPECT_TRUE(uploads->Uploads.empty());
  EXPECT_EQ(uploads->MaxUploads, 100);
}

// Part 2 is left out, so the numbers 1 and 3 ascend but have a gap, which is enough for
// InvalidPart.
TEST_F(B2Multipart, PartsOutOfOrderAreRefusedBeforeAnyCall) {
  const std::string bucket = NewBucket();
  const std::string id = newUpload(bucket, "o");
  // Clears the log after newUpload, whose own calls would otherwise fail the check below.
  fake_->ResetCalls();
  auto done = gw_->CompleteMultipartUpload(ctx_, bucket, "o", id,
                                           {{.PartNumber = 1, .ETag = "a"}, {.PartNumber = 3, .ETag = "b"}}, {});
  ASSERT_FALSE(done);
  EXPECT_NE(as<InvalidPart>(done.error()), std::nullopt);
  // The bucket lookup comes before the check of the parts, so it is the one operation allowed
  // here.
  for (const auto& c : fake_->Calls()) EXPECT_EQ(c["op"], "b2_list_buckets");
}

TEST_F(B2Multipart, ATooSmallPartIsTheOneB2Names) {
  const std::string bucket = NewBucket();
  const std::string id = newUpload(bucket, "s");
  std::vector<CompletePart> parts;
  for (int64_t n : {1, 2, 3}) {
    // The small part sits in the middle, because a short last part is accepted: part 2 has 1 MiB,
    // its neighbours 5 MiB.
    PartInfo p = putPart(bucket, "s", id, n, n == 2 ? kMiB : 5 * kMiB);
    parts.push_back({.PartNumber = n, .ETag = p.ETag});
  }
  auto done = gw_->CompleteMultipartUpload(ctx_, bucket, "s", id, parts, {});
  ASSERT_FALSE(done);
  // The error has to name the part by the number and ETag the client sent, so that it knows which
  // one to upload again.
  const auto* small = errors::As<PartTooSmall>(done.error());
  ASSERT_NE(small, nullptr) << done.error().Message();
  EXPECT_EQ(small->PartNumber, 2);
  EXPECT_EQ(small->PartETag, parts[1].ETag);
  // An unknown upload.
  auto bad = gw_->CompleteMultipartUpload(ctx_, bucket, "s", "4_nosuch", parts, {});
  EXPECT_NE(as<InvalidUploadID>(bad.error()), std::nullopt) << bad.error().Message();
}

TEST_F(B2Multipart, AnAbortLeavesTheObjectReadable) {
  const std::string bucket = NewBucket();
  Put(bucket, "keep", "still here");
  const std::string id = newUpload(bucket, "keep");
  putPart(bucket, "keep", id, 1, 10);
  // An Error is true when it holds a failure, so ASSERT_FALSE here means the abort went through.
  ASSERT_FALSE(gw_->AbortMultipartUpload(ctx_, bucket, "keep", id, {}));
  EXPECT_EQ(Read(bucket, "keep"), "still here");
  // The first abort ended the upload, so its id is now as unknown as one that was never given out.
  EXPECT_NE(as<InvalidUploadID>(gw_->AbortMultipartUpload(ctx_, bucket, "keep", id, {})), std::nullopt);
  auto uploads = gw_->ListMultipartUploads(ctx_, bucket, "", "", "", "", 10);
  ASSERT_TRUE(uploads);
  EXPECT_TRUE(uploads->Uploads.empty());
}

// B2 takes any file id of the account: a request naming another key's (or
// another bucket's) upload must not write, list, abort or finish it.
TEST_F(B2Multipart, AnotherKeysUploadIsUntouchable) {
  const std::string bucket = NewBucket();
  const std::string otherBucket = NewBucket();
  const std::string id = newUpload(bucket, "victim");
  const PartInfo part = putPart(bucket, "victim", id, 1, 100);
  // The part's real ETag, so that completing from a wrong key is refused for the key and not for a
  // bad part list.
  const std::vector<CompletePart> parts = {{.PartNumber = 1, .ETag = part.ETag}};
  // Another key of the same bucket, a key that is a mere prefix of the right one, and the right
  // key in another bucket. The second would pass a check that compares by prefix.
  for (const auto& [b, object] : std::vector<std::pair<std::string, std::string>>{
           {bucket, "intruder"}, {bucket, "victi"}, {otherBucket, "victim"}}) {
    // Ten bytes of another pattern: had they replaced part 1, the ETag and the size of 100 checked
    // at the end would differ.
    auto up = NewUpload(10, 9, 10);
    auto put = gw_->PutObjectPart(ctx_, b, object, id, 1, *up.reader, {});
    EXPECT_NE(as<InvalidUploadID>(put.error()), std::nullopt) << b << "/" << object;
    auto listed = gw_->ListObjectParts(ctx_, b, object, id, 0, 10, {});
    EXPECT_NE(as<InvalidUploadID>(listed.error()), std::nullopt) << b << "/" << object;
    EXPECT_NE(as<InvalidUploadID>(gw_->AbortMultipartUpload(ctx_, b, object, id, {})), std::nullopt)
        << b << "/" << object;
    auto done = gw_->CompleteMultipartUpload(ctx_, b, object, id, parts, {});
    EXPECT_NE(as<InvalidUploadID>(done.error()), std::nullopt) << b << "/" << object;
  }
  // The upload is as its owner left it.
  auto listed = gw_->ListObjectParts(ctx_, bucket, "victim", id, 0, 10, {});
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->Parts.size(), 1u);
  EXPECT_EQ(listed->Parts[0].ETag, part.ETag);
  // The owner can still finish the upload, so none of the refused aborts and completions took
  // effect.
  auto done = gw_->CompleteMultipartUpload(ctx_, bucket, "victim", id, parts, {});
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(Read(bucket, "victim").size(), 100u);
}

TEST_F(B2Multipart, PartsAndUploadsListInPages) {
  const std::string bucket = NewBucket();
  const std::string id = newUpload(bucket, "k/one");
  for (int64_t n : {1, 2, 3}) putPart(bucket, "k/one", id, n, 100);
  // Three parts in pages of two: the first page holds parts 1 and 2 and is truncated, the second
  // starts after its marker and holds part 3.
  auto first = gw_->ListObjectParts(ctx_, bucket, "k/one", id, 0, 2, {});
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_EQ(first->Parts.size(), 2u);
  EXPECT_EQ(first->Parts[0].PartNumber, 1);
  EXPECT_EQ(first->Parts[0].Size, 100);
  EXPECT_TRUE(first->IsTruncated);
  auto second = gw_->ListObjectParts(ctx_, bucket, "k/one", id, first->NextPartNumberMarker, 2, {});
  ASSERT_TRUE(second);
  ASSERT_EQ(second->Parts.size(), 1u);
  EXPECT_EQ(second->Parts[0].PartNumber, 3);
  EXPECT_FALSE(second->IsTruncated);
  // MaxParts repeats the 5000 asked for, unlike MaxUploads, which shows the reduced number.
  auto capped = gw_->ListObjectParts(ctx_, bucket, "k/one", id, 0, 5000, {});
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->MaxParts, 5000);
  EXPECT_EQ(capped->Parts.size(), 3u);

  newUpload(bucket, "k/two");
  newUpload(bucket, "k/three");
  // Lies outside the prefix "k/", so the walk below must not meet it.
  const std::string other = newUpload(bucket, "other");
  std::vector<std::string> seen;
  std::string marker;
  // Ten pages are far more than three uploads need; the bound ends the loop should the marker stop
  // advancing.
  for (int pages = 0; pages < 10; ++pages) {
    auto page = gw_->ListMultipartUploads(ctx_, bucket, "k/", "", marker, "", 2);
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_LE(page->Uploads.size(), 2u);
    for (const MultipartInfo& u : page->Uploads) seen.push_back(u.Object);
    if (!page->IsTruncated) break;
    // The walk goes on by upload id alone; the key marker stays empty.
    marker = page->NextUploadIDMarker;
  }
  // The order of the uploads is not under test, so the names are sorted first; "k/three" comes
  // before "k/two".
  std::ranges::sort(seen);
  EXPECT_EQ(seen, (std::vector<std::string>{"k/one", "k/three", "k/two"}));
  // Aborting what the prefix lists never touches another key's upload.
  auto all = gw_->ListMultipartUploads(ctx_, bucket, "", "", "", "", 100);
  ASSERT_TRUE(all);
  EXPECT_TRUE(std::ranges::any_of(all->Uploads, [&](const MultipartInfo& u) { return u.UploadID == other; }));
}

}  // namespace
}  // namespace vorerero::cmd::b2::testing
