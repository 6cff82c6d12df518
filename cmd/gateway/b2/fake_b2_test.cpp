// The B2 gateway against our fake B2: authorisation, buckets, objects,
// listings and policies.
#include <gtest/gtest.h>

#include <thread>

#include "cmd/errors/object_api_errors.h"
#include "cmd/gateway/b2/testing/b2_suite.h"
#include "cmd/gateway/testing/upload_data.h"
#include "cmd/get_object_reader.h"
#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "pkg/policy/policy.h"
#include "s3client/transport.h"

namespace vorerero::cmd::b2::testing {
namespace {

using gateway::testing::NewUpload;
using gateway::testing::PatternMD5;

// Adds to the suite a cleanup of the faults these tests switch on in the fake.
class B2Gateway : public B2Suite {
 protected:
  // Runs even when an ASSERT leaves a test early, so these settings do not outlast it. A setting
  // missing from the list, such as next_name, has to be cleared by the test itself.
  void TearDown() override {
    fake_->Control({{"refuse_fresh", false}, {"page_cap", nullptr}, {"pad", nullptr}, {"stall", nullptr}});
  }
};

TEST_F(B2Gateway, WrongKeysFailConstruction) {
  auth::Credentials wrong = FakeB2Server::Credentials();
  // The key id stays right and just the secret is wrong.
  wrong.SecretKey += "x";
  auto layer = NewGateway(wrong);
  ASSERT_FALSE(layer);
  const auto* se = errors::As<ServiceError>(layer.error());
  ASSERT_NE(se, nullptr) << layer.error().Message();
  EXPECT_EQ(se->StatusCode, 401);
  // The operation shows that construction itself made the failing call, before any bucket was
  // touched.
  EXPECT_EQ(se->Op, "b2_authorize_account");
}

TEST_F(B2Gateway, AnExpiredTokenIsRenewedOnceOnTheBucketLookup) {
  const std::string bucket = NewBucket();
  // The token the gateway holds stops being accepted, while a newly issued one still works.
  fake_->Control({{"expire_tokens", true}});
  fake_->ResetCalls();
  ASSERT_FALSE(gw_->HeadBucket(ctx_, bucket));
  auto lists = fake_->CallsOf("b2_list_buckets");
  // Two listings and one authorisation between them: the refused call, the renewal, then the same
  // call with the new token. More would mean a loop, fewer that the caller saw the expiry.
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0]["code"], "expired_auth_token");
  EXPECT_EQ(lists[1]["status"], 200);
  EXPECT_NE(lists[0]["token"], lists[1]["token"]);
  EXPECT_EQ(fake_->CallsOf("b2_authorize_account").size(), 1u);
}

TEST_F(B2Gateway, AServiceRefusingFreshTokensEndsAfterOneRetry) {
  const std::string bucket = NewBucket();
  // With refuse_fresh the renewal succeeds but its token is refused as well, which would keep an
  // unbounded retry going for good.
  fake_->Control({{"expire_tokens", true}, {"refuse_fresh", true}});
  fake_->ResetCalls();
  Error err = gw_->HeadBucket(ctx_, bucket);
  ASSERT_TRUE(err);
  const auto* se = errors::As<ServiceError>(err);
  ASSERT_NE(se, nullptr) << err.Message();
  // The caller gets the error of the second listing, and the ServiceError can still be found after
  // the mapping to object errors.
  EXPECT_EQ(se->Code, "expired_auth_token");
  EXPECT_EQ(fake_->CallsOf("b2_list_buckets").size(), 2u);
  EXPECT_EQ(fake_->CallsOf("b2_authorize_account").size(), 1u);
  // Once the service takes tokens again, the next lookup renews and works.
  fake_->Control({{"refuse_fresh", false}});
  // The failed round left nothing behind that blocks a later one: this lookup may renew again.
  EXPECT_FALSE(gw_->HeadBucket(ctx_, bucket));
}

TEST_F(B2Gateway, CallsDuringReauthorisationEachUseAWholeState) {
  const std::string bucket = NewBucket();
  Put(bucket, "obj", "data");
  fake_->ResetCalls();
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::jthread> readers;
  // Four threads keep reading while the main thread swaps the authorisation twenty times. Each
  // read makes two B2 calls, a bucket listing and a download, so a swap can also fall between
  // them.
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        if (!gw_->GetObjectInfo(ctx_, bucket, "obj", {})) ++failures;
      }
    });
  }
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(gw_->reAuthorizeAccount(ctx_));
  stop = true;
  // Destroying the jthreads joins them. This has to come after stop is set and before the counter
  // and the call log are read.
  readers.clear();
  EXPECT_EQ(failures.load(), 0);
  // Every call went out with a token and URLs of one authorisation.
  for (const auto& c : fake_->Calls()) {
    // The failure count alone is not enough: a listing sent with a mismatched token could be
    // refused, renewed and repeated unseen by the reader. The log shows each call's own status.
    if (c["op"] == "b2_list_buckets" || c["op"] == "b2_download_file_by_name") {
      EXPECT_EQ(c["status"], 200) << c.dump();
    }
  }
}

TEST_F(B2Gateway, ViewsCarryTheirOwnCallbacks) {
  const std::string bucket = NewBucket();
  std::atomic<int> requests{0}, responses{0};
  // The error callback is left empty; a view does not need all three.
  auto view = WithRequestLogging(
      gw_, [&](const s3client::http::Request&) { ++requests; },
      [&](const s3client::http::Request&, const s3client::http::Response&, std::chrono::system_clock::time_point,
          const Error&) { ++responses; },
      {});
  // A layer of another type would come back as the same pointer, so this shows that a view was
  // really made.
  ASSERT_NE(view, gw_);
  ASSERT_FALSE(view->HeadBucket(ctx_, bucket));
  // One HeadBucket is one bucket listing, hence one request and one response.
  EXPECT_EQ(requests.load(), 1);
  EXPECT_EQ(responses.load(), 1);
  ASSERT_FALSE(gw_->HeadBucket(ctx_, bucket));
  EXPECT_EQ(requests.load(), 1) << "the cached layer has no callbacks";
}

TEST_F(B2Gateway, FaultsOfTheServiceReachTheCaller) {
  const std::string bucket = NewBucket();
  // The fault is good for one call, so a hidden retry would succeed and the 503 would not be seen.
  // The gateway leaves the retry to the caller and passes on how long to wait.
  fake_->Control({{"fail503", {{"op", "b2_list_buckets"}, {"count", 1}, {"retry_after", 7}}}});
  Error err = gw_->HeadBucket(ctx_, bucket);
  const auto* se = errors::As<ServiceError>(err);
  ASSERT_NE(se, nullptr) << err.Message();
  EXPECT_EQ(se->StatusCode, 503);
  EXPECT_EQ(se->RetryAfter, std::chrono::seconds(7));

  fake_->Control({{"drop", {{"op", "b2_list_buckets"}, {"count", 1}}}});
  err = gw_->HeadBucket(ctx_, bucket);
  // A dropped connection yields no reply and so no ServiceError; the transport's URLError has to
  // come through instead.
  EXPECT_NE(as<s3client::URLError>(err), std::nullopt) << err.Message();

  // A stalled service holds the call only as long as the request lives.
  fake_->Control({{"stall", {{"op", "b2_list_buckets"}, {"seconds", 30}}}});
  // The deadline of 300 ms is far below the stall of 30 seconds, so the error can come back early
  // just by way of the context.
  auto [ctx, cancel] = Context::WithTimeout(ctx_, std::chrono::milliseconds(300));
  err = gw_->HeadBucket(ctx, bucket);
  cancel();
  // Must precede the next lookup, which runs without this deadline and would wait out the stall.
  fake_->Control({{"stall", nullptr}});
  EXPECT_TRUE(err);
  EXPECT_FALSE(gw_->HeadBucket(ctx_, bucket));

  // A reply too long for any page is refused, not held whole.
  fake_->Control({{"pad", {{"op", "b2_list_buckets"}, {"bytes", 17 << 20}}}});
  // The reply is padded by 17 MiB (17 << 20 bytes) and refused; the same call with 1 MiB of
  // padding passes below, so the limit lies between the two.
  err = gw_->HeadBucket(ctx_, bucket);
  EXPECT_NE(err.Message().find("longer than"), std::string::npos) << err.Message();
  fake_->Control({{"pad", {{"op", "b2_list_buckets"}, {"bytes", 1 << 20}}}});
  err = gw_->HeadBucket(ctx_, bucket);
  fake_->Control({{"pad", nullptr}});
  EXPECT_FALSE(err) << err.Message();
}

TEST_F(B2Gateway, Buckets) {
  const std::string bucket = NewBucket();
  EXPECT_NE(as<BucketAlreadyOwnedByYou>(gw_->MakeBucketWithLocation(ctx_, bucket, "")), std::nullopt);
  // S3 allows names of three characters, B2 asks for more, so the gateway has to refuse this one.
  EXPECT_NE(as<BucketNameInvalid>(gw_->MakeBucketWithLocation(ctx_, "abc", "")), std::nullopt);
  auto all = gw_->ListBuckets(ctx_);
  ASSERT_TRUE(all);
  // The account may hold other buckets too, so the test looks for its own and does not count.
  EXPECT_TRUE(std::ranges::any_of(*all, [&](const BucketInfo& b) { return b.Name == bucket; }));
  auto info = gw_->GetBucketInfo(ctx_, bucket);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Name, bucket);
  // The location is answered even for a bucket that does not exist, while HeadBucket on the same
  // name reports BucketNotFound.
  EXPECT_EQ(*gw_->GetBucketLocation(ctx_, "no-such-bucket"), "us-west-b2");
  EXPECT_NE(as<BucketNotFound>(gw_->HeadBucket(ctx_, "no-such-bucket")), std::nullopt);

  Put(bucket, "x", "1");
  EXPECT_NE(as<BucketNotEmpty>(gw_->DeleteBucket(ctx_, bucket)), std::nullopt);
  // DeleteObject returns a Result, true on success; DeleteBucket returns an Error, false on
  // success. That is why the two checks look opposite.
  ASSERT_TRUE(gw_->DeleteObject(ctx_, bucket, "x", {}));
  EXPECT_FALSE(gw_->DeleteBucket(ctx_, bucket));
  EXPECT_NE(as<BucketNotFound>(gw_->HeadBucket(ctx_, bucket)), std::nullopt);
}

TEST_F(B2Gateway, ObjectsOfEverySizeReadBack) {
  const std::string bucket = NewBucket();
  fake_->ResetCalls();
  ObjectInfo empty = Put(bucket, "empty", "");
  EXPECT_EQ(empty.Size, 0);
  auto uploads = fake_->CallsOf("b2_upload_file");
  // A single upload call, even for an empty object. Its length is 0 bytes of data plus the 40 hex
  // digits of the SHA-1 that ends the body.
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["length"], 40);  // the SHA-1 of nothing, alone
  EXPECT_EQ(Read(bucket, "empty"), "");

  Metadata meta;
  meta["content-type"] = "text/plain";
  meta["X-Amz-Meta-Colour"] = "blue green";
  // The slash and the space in the name have to survive both the upload and the download by name.
  ObjectInfo one = Put(bucket, "dir/one byte", "1", meta);
  EXPECT_EQ(one.ContentType, "text/plain");
  EXPECT_TRUE(one.ETag.ends_with("-1"));
  auto info = gw_->GetObjectInfo(ctx_, bucket, "dir/one byte", {});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Size, 1);
  // The ETag is derived from the file id, so the lookup must give the same one as the upload's
  // reply.
  EXPECT_EQ(info->ETag, one.ETag);
  EXPECT_EQ(info->ContentType, "text/plain");
  // The key was stored with capitals and is read here in lower case; the space in the value must
  // come back too.
  EXPECT_EQ(info->UserDefined["x-amz-meta-colour"], "blue green");
  // The type is reported in ContentType and kept out of the user metadata. CopyObject relies on
  // this split when it puts the type back.
  EXPECT_FALSE(info->UserDefined.contains("content-type"));
  EXPECT_EQ(Read(bucket, "dir/one byte"), "1");
  // The same bytes again: a new file id, a new ETag.
  EXPECT_NE(Put(bucket, "dir/one byte", "1").ETag, one.ETag);

  constexpr int64_t kBig = int64_t{100} << 20;
  // Size and seed 3 are all PatternMD5 needs to work out the expected digest, so the 104857600
  // bytes are not kept for comparison.
  auto up = NewUpload(kBig, 3, kBig);
  auto big = gw_->PutObject(ctx_, bucket, "big", *up.reader, {});
  ASSERT_TRUE(big) << big.error().Message();
  EXPECT_EQ(big->Size, kBig);
  auto r = gw_->GetObjectNInfo(ctx_, bucket, "big", nullptr, {}, LockType{}, {});
  ASSERT_TRUE(r);
  digest::Hasher h(digest::Algorithm::kMD5);
  ASSERT_TRUE(io::Copy(h, **r));
  EXPECT_EQ(encoding::HexEncode(h.Sum()), PatternMD5(kBig, 3));
}

TEST_F(B2Gateway, AShortBodyIsRefusedAndNothingStored) {
  const std::string bucket = NewBucket();
  // The upload declares 5000 bytes and delivers 1000, so the body ends before the length announced
  // to B2.
  auto up = NewUpload(std::string(1000, 'a'), 5000);
  auto oi = gw_->PutObject(ctx_, bucket, "short", *up.reader, {});
  ASSERT_FALSE(oi);
  // The refused upload must not leave a truncated object behind under the name.
  EXPECT_NE(as<ObjectNotFound>(gw_->GetObjectInfo(ctx_, bucket, "short", {}).error()), std::nullopt);
}

TEST_F(B2Gateway, RangedAndClosedEarlyReads) {
  const std::string bucket = NewBucket();
  std::string data(300000, '\0');
  // The pattern repeats every 23 bytes, so a read that is off by one, or by a power of two, gives
  // different text.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
  Put(bucket, "r", data);
  // A range as the client sends it, with the offset and length of the slice it should yield.
  struct Case {
    HTTPRangeSpec spec;
    size_t offset, length;
  };
  // End is inclusive, so 10 to 19 is 10 bytes. An End of -1 runs to the end: 300000 - 299990 = 10
  // bytes. The suffix -5 is the last five bytes, from offset 299995.
  const Case cases[] = {{{.IsSuffixLength = false, .Start = 10, .End = 19}, 10, 10},
                        {{.IsSuffixLength = false, .Start = 299990, .End = -1}, 299990, 10},
                        {{.IsSuffixLength = true, .Start = -5, .End = -1}, 299995, 5}};
  for (const Case& c : cases) {
    auto r = gw_->GetObjectNInfo(ctx_, bucket, "r", &c.spec, {}, LockType{}, {});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*io::ReadAll(**r), data.substr(c.offset, c.length));
  }
  io::StringWriter w;
  // GetObject takes an offset and a length, not first and last byte: 5 and 3 give the bytes at 5,
  // 6 and 7, "fgh".
  ASSERT_FALSE(gw_->GetObject(ctx_, bucket, "r", 5, 3, w, "", {}));
  EXPECT_EQ(w.str(), data.substr(5, 3));

  // A reader closed part-way ends the transfer.
  constexpr int64_t kBig = int64_t{64} << 20;
  auto up = NewUpload(kBig, 9, kBig);
  ASSERT_TRUE(gw_->PutObject(ctx_, bucket, "big", *up.reader, {}));
  // Slowed down, so that much of the 64 MiB is still unsent when the reader goes away.
  fake_->Control({{"slow_download", 0.01}});
  fake_->ResetCalls();
  {
    // The reader lives in this block alone: leaving it after 64 KiB destroys the reader, and that
    // has to close the B2 transfer.
    auto r = gw_->GetObjectNInfo(ctx_, bucket, "big", nullptr, {}, LockType{}, {});
    ASSERT_TRUE(r);
    std::string buf(1 << 16, '\0');
    ASSERT_TRUE((*r)->Read(buf));
  }
  bool aborted = false;
  // The fake notices the closed connection some time later, so the log is polled, up to 200 times
  // 100 ms or about 20 seconds.
  for (int i = 0; i < 200 && !aborted; ++i) {
    for (const auto& c : fake_->CallsOf("b2_download_file_by_name")) aborted = aborted || c.value("aborted", false);
    if (!aborted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  fake_->Control({{"slow_download", 0}});
  EXPECT_TRUE(aborted);
}

TEST_F(B2Gateway, CopiesKeepMetadataAndType) {
  const std::string bucket = NewBucket();
  Metadata meta;
  meta["content-type"] = "image/png";
  meta["x-amz-meta-a"] = "1";
  Put(bucket, "src", "copy me", meta);
  // The copy works from this description, in which the type is no longer part of UserDefined.
  // Passing it on unchanged is what tests that CopyObject restores the type.
  auto src = gw_->GetObjectInfo(ctx_, bucket, "src", {});
  ASSERT_TRUE(src);
  auto copied = gw_->CopyObject(ctx_, bucket, "src", bucket, "dst", *src, {}, {});
  ASSERT_TRUE(copied) << copied.error().Message();
  EXPECT_EQ(copied->ContentType, "image/png");
  EXPECT_EQ(copied->UserDefined["x-amz-meta-a"], "1");
  // The copy is a new B2 file with an id of its own, so equal content does not mean an equal ETag.
  EXPECT_NE(copied->ETag, src->ETag);
  EXPECT_EQ(Read(bucket, "dst"), "copy me");
  // An empty source.
  Put(bucket, "empty", "");
  auto e = gw_->GetObjectInfo(ctx_, bucket, "empty", {});
  ASSERT_TRUE(e);
  // A size of 0 takes the branch of CopyObject that uploads an empty body without downloading the
  // source.
  ASSERT_TRUE(gw_->CopyObject(ctx_, bucket, "empty", bucket, "empty2", *e, {}, {}));
  EXPECT_EQ(Read(bucket, "empty2"), "");
}

TEST_F(B2Gateway, DeleteRemovesEveryVersionAndHideMarker) {
  const std::string bucket = NewBucket();
  // With the hide marker and the last upload the name has 152 versions.
  for (int i = 0; i < 150; ++i) Put(bucket, "many", "v" + std::to_string(i));
  fake_->Control({{"hide", {{"bucket", bucket}, {"name", "many"}}}});
  Put(bucket, "many", "current");
  // Begins with "many" as well, so a delete that went by prefix instead of the exact name would
  // take it along.
  Put(bucket, "many2", "neighbour");
  // Short pages: the versions take several listings.
  fake_->Control({{"page_cap", 40}});
  fake_->ResetCalls();
  ASSERT_TRUE(gw_->DeleteObject(ctx_, bucket, "many", {}));
  // 152 versions in pages of at most 40 take four listings: 40, 40, 40 and 32.
  EXPECT_GE(fake_->CallsOf("b2_list_file_versions").size(), 4u);
  fake_->Control({{"page_cap", nullptr}});
  EXPECT_NE(as<ObjectNotFound>(gw_->GetObjectInfo(ctx_, bucket, "many", {}).error()), std::nullopt);
  EXPECT_EQ(Read(bucket, "many2"), "neighbour");
  // No older version comes back, and nothing of the name is left.
  auto b = gw_->bucket(ctx_, bucket);
  ASSERT_TRUE(b);
  // Asks B2 itself, since a hidden or older version would not show in an object lookup.
  auto left = gw_->client().ListFileVersions(ctx_, b->ID, "many", "", 1000, "many");
  ASSERT_TRUE(left);
  // The listing goes by prefix and may still hold "many2"; just the exact name must be gone.
  for (const File& f : left->Files) EXPECT_NE(f.Name, "many");
  // With no version left to remove, a repeated delete reports ObjectNotFound.
  EXPECT_NE(as<ObjectNotFound>(gw_->DeleteObject(ctx_, bucket, "many", {}).error()), std::nullopt);
}

// Every page of a listing by its markers, as names ("/"-ended for prefixes).
std::vector<std::string> walkV1(b2Objects& gw, const Context& ctx, const std::string& bucket, const std::string& prefix,
                                const std::string& delimiter, int64_t maxKeys, bool byLastKey) {
  std::vector<std::string> out;
  std::string marker;
  // The bound ends the walk if the markers go round in a circle; the names gathered by then fail
  // the caller's comparison.
  for (int pages = 0; pages < 100; ++pages) {
    auto page = gw.ListObjects(ctx, bucket, prefix, marker, delimiter, maxKeys);
    EXPECT_TRUE(page) << page.error().Message();
    if (!page) break;
    std::vector<std::string> names;
    for (const ObjectInfo& o : page->Objects) names.push_back(o.Name);
    for (const std::string& p : page->Prefixes) names.push_back(p);
    // Objects and prefixes arrive in two lists. Merged and sorted they give the page's real order,
    // whose last name is the marker to expect.
    std::ranges::sort(names);
    // Folded prefixes count towards maxKeys just as objects do.
    EXPECT_LE(static_cast<int64_t>(names.size()), maxKeys);
    out.insert(out.end(), names.begin(), names.end());
    if (!page->IsTruncated) break;
    // A client may continue from the last name it saw or from NextMarker; both ways must give the
    // same listing.
    marker = byLastKey ? names.back() : page->NextMarker;
    EXPECT_EQ(page->NextMarker, names.back());
  }
  return out;
}

TEST_F(B2Gateway, ListingsPageWithoutRepeatsOrGaps) {
  const std::string bucket = NewBucket();
  // "c", "c d" and "c/e" test the order around the delimiter: a space sorts before a slash, so "c
  // d" falls between "c" and the folded "c/".
  const std::vector<std::string> names = {"a", "b/1", "b/2", "b/3/x", "c", "c d", "c/e", "d", "e/1", "f"};
  for (const std::string& n : names) Put(bucket, n, n);
  // Hides the current version of "d", which is why the name is in neither expected list.
  fake_->Control({{"hide", {{"bucket", bucket}, {"name", "d"}}}});
  const std::vector<std::string> flat = {"a", "b/1", "b/2", "b/3/x", "c", "c d", "c/e", "e/1", "f"};
  // With the delimiter, "b/1", "b/2" and "b/3/x" become one "b/", which must not appear again when
  // a page ends on it.
  const std::vector<std::string> folded = {"a", "b/", "c", "c d", "c/", "e/", "f"};
  // Also with B2 answering fewer names than asked.
  for (const nlohmann::json& cap : {nlohmann::json(nullptr), nlohmann::json(1), nlohmann::json(2)}) {
    fake_->Control({{"page_cap", cap}});
    // Page sizes below, at and above the cap, so that one page may need several B2 calls and may
    // end inside a folded prefix.
    for (int64_t maxKeys : {1, 2, 3, 1000}) {
      for (bool byLastKey : {false, true}) {
        EXPECT_EQ(walkV1(*gw_, ctx_, bucket, "", "", maxKeys, byLastKey), flat) << maxKeys << " cap " << cap;
        EXPECT_EQ(walkV1(*gw_, ctx_, bucket, "", "/", maxKeys, byLastKey), folded) << maxKeys << " cap " << cap;
      }
      // Folding starts after the prefix: under "b/" the first two names stay objects and "b/3/x"
      // becomes "b/3/".
      EXPECT_EQ(walkV1(*gw_, ctx_, bucket, "b/", "/", maxKeys, false), (std::vector<std::string>{"b/1", "b/2", "b/3/"}))
          << cap;
    }
  }
  fake_->Control({{"page_cap", nullptr}});
  // V2: start-after is exclusive, a name continuing it is not.
  auto v2 = gw_->ListObjectsV2(ctx_, bucket, "", "", "", 2, false, "c");
  ASSERT_TRUE(v2);
  ASSERT_EQ(v2->Objects.size(), 2u);
  EXPECT_EQ(v2->Objects[0].Name, "c d");
  EXPECT_EQ(v2->Objects[1].Name, "c/e");
  EXPECT_TRUE(v2->IsTruncated);
  // The token and start-after "c" are sent together, as clients do on later pages. The token has
  // to win, or "c d" and "c/e" would come again.
  auto next = gw_->ListObjectsV2(ctx_, bucket, "", v2->NextContinuationToken, "", 1000, false, "c");
  ASSERT_TRUE(next);
  ASSERT_EQ(next->Objects.size(), 2u);
  EXPECT_EQ(next->Objects[0].Name, "e/1");
  EXPECT_FALSE(next->IsTruncated);
  EXPECT_EQ(next->ContinuationToken, v2->NextContinuationToken);
}

TEST_F(B2Gateway, AListingWhoseNextNameDoesNotAdvanceFails) {
  const std::string bucket = NewBucket();
  for (const std::string n : {"b", "c", "d"}) Put(bucket, n, n);
  // One name per page forces a second call, and "a" as the next name lies before the "b" just
  // listed. Following it would list the same names without end.
  fake_->Control({{"page_cap", 1}, {"next_name", "a"}});
  auto page = gw_->ListObjects(ctx_, bucket, "", "", "", 1000);
  // Reset before the ASSERT, because TearDown does not clear next_name.
  fake_->Control({{"page_cap", nullptr}, {"next_name", nullptr}});
  ASSERT_FALSE(page);
  EXPECT_NE(page.error().Message().find("does not advance"), std::string::npos) << page.error().Message();
}

// Parses a policy document for the bucket. A missing policy is turned into an error even when the
// parser reports none, so the result is not dereferenced when null.
Result<policy::Policy> parsePolicy(const std::string& text, const std::string& bucket) {
  auto parsed = policy::ParsePolicyDocument(text, bucket);
  if (!parsed.policy) return Unexpected(parsed.err ? parsed.err : errors::New("no policy"));
  return *parsed.policy;
}

TEST_F(B2Gateway, PublicReadIsTheOnlyPolicy) {
  const std::string bucket = NewBucket();
  // A new bucket is private, which is reported as having no policy.
  EXPECT_NE(as<BucketPolicyNotFound>(gw_->GetBucketPolicy(ctx_, bucket).error()), std::nullopt);
  const std::string readBucket = R"({"Effect":"Allow","Principal":{"AWS":["*"]},"Action":["s3:GetBucketLocation",
      "s3:ListBucket"],"Resource":["arn:aws:s3:::)" +
                                 bucket + R"("]})";
  // Builds on readBucket, so this text holds two statements: listing the bucket and reading each
  // object. Together they are the public read the gateway accepts.
  const std::string readObjects = readBucket +
                                  R"(,{"Effect":"Allow","Principal":{"AWS":["*"]},"Action":["s3:GetObject"],
      "Resource":["arn:aws:s3:::)" +
                                  bucket + R"(/*"]})";
  const std::string deny = R"({"Effect":"Deny","Principal":{"AWS":["*"]},"Action":["s3:GetObject"],
      "Resource":["arn:aws:s3:::)" +
                           bucket + R"(/secret/*"]})";
  const std::string write = R"({"Effect":"Allow","Principal":{"AWS":["*"]},"Action":["s3:PutObject"],
      "Resource":["arn:aws:s3:::)" +
                            bucket + R"(/*"]})";
  const std::string prefixOnly = R"({"Effect":"Allow","Principal":{"AWS":["*"]},"Action":["s3:GetObject"],
      "Resource":["arn:aws:s3:::)" +
                                 bucket + R"(/p/*"]})";
  // Four policies that are not plain public read: one denies a subtree, one allows writing without
  // reading, one opens a single prefix, one adds writing to public read. A bucket type covers the
  // whole bucket, so none can be expressed.
  for (const std::string& statements :
       {readObjects + "," + deny, readBucket + "," + write, readBucket + "," + prefixOnly, readObjects + "," + write}) {
    auto p = parsePolicy(R"({"Version":"2012-10-17","Statement":[)" + statements + "]}", bucket);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_NE(as<NotImplemented>(gw_->SetBucketPolicy(ctx_, bucket, *p)), std::nullopt) << statements;
    // A refused policy must leave the bucket's type untouched.
    EXPECT_EQ(gw_->bucket(ctx_, bucket)->Type, "allPrivate");
  }
  auto p = parsePolicy(R"({"Version":"2012-10-17","Statement":[)" + readObjects + "]}", bucket);
  ASSERT_TRUE(p);
  ASSERT_FALSE(gw_->SetBucketPolicy(ctx_, bucket, *p));
  // The accepted policy takes effect as the bucket's type, not as a stored document.
  EXPECT_EQ(gw_->bucket(ctx_, bucket)->Type, "allPublic");
  auto got = gw_->GetBucketPolicy(ctx_, bucket);
  ASSERT_TRUE(got);
  // Two statements went in and one comes back, so a client cannot expect the text it set.
  EXPECT_EQ((*got)->Statements.size(), 1u);
  ASSERT_FALSE(gw_->DeleteBucketPolicy(ctx_, bucket));
  // Deleting the policy makes the bucket private again.
  EXPECT_EQ(gw_->bucket(ctx_, bucket)->Type, "allPrivate");
}

}  // namespace
}  // namespace vorerero::cmd::b2::testing
