// The Azure gateway against Azurite: buckets, objects, metadata, listings,
// policies and failures.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "cmd/errors/api_error_values.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/gateway/azure/service_error.h"
#include "cmd/gateway/azure/testing/azurite_suite.h"
#include "cmd/gateway/testing/upload_data.h"
#include "cmd/get_object_reader.h"
#include "pkg/base/encoding.h"
#include "s3client/transport.h"

namespace vorerero::cmd::azure {
namespace {

using gateway::testing::NewUpload;
using gateway::testing::PatternMD5;
using testing::AzuriteSuite;

constexpr int64_t kMiB = int64_t{1024} * 1024;

template <class T>
bool isA(const Error& e) {
  return errors::As<T>(e) != nullptr;
}

// Returns lowercase hex, the form the ETags are compared in. If the copy fails, the failure is
// recorded and the digest covers only the bytes read until then.
std::string md5Of(io::Reader& r) {
  digest::Hasher h(digest::Algorithm::kMD5);
  auto n = io::Copy(h, r);
  EXPECT_TRUE(n) << n.error().Message();
  return encoding::HexEncode(h.Sum());
}

// What an independent client (Debian's Azure SDK for Python) prints for a
// script run against the suite's Azurite; the service client is `svc`.
std::string runPython(const testing::AzuriteServer& server, const std::string& script) {
  const std::string conn = server.ConnectionString();
  // The script sits inside single quotes for the shell, so it must use double quotes for its own
  // strings. The connection string follows as sys.argv[1]. Standard error is merged into the
  // output, so a Python traceback shows up in the comparison that fails.
  const std::string cmd =
      "/usr/bin/python3 -c 'import sys\nfrom azure.storage.blob import BlobServiceClient\n"
      "svc = BlobServiceClient.from_connection_string(sys.argv[1])\n" +
      script + "' '" + conn + "' 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Buckets are made on request here, unlike in a fixture with one fixed bucket, so a test can also
// work with several or with none.
class AzureGatewayTest : public AzuriteSuite {
 protected:
  std::string bucket() {
    std::string b = NewBucketName();
    EXPECT_FALSE(gw_->MakeBucketWithLocation(ctx_, b, ""));
    return b;
  }
  // The declared size is the true length of the data, so these uploads take the path of a known
  // size.
  Result<ObjectInfo> put(const std::string& b, const std::string& o, const std::string& data,
                         const Metadata& meta = {}) {
    auto u = NewUpload(data, static_cast<int64_t>(data.size()));
    ObjectOptions opts;
    opts.UserDefined = meta;
    return gw_->PutObject(ctx_, b, o, *u.reader, opts);
  }
  // A length of 0 from start 0 reads the whole object, which is what the defaults ask for, and a
  // length of -1 reads from start to the end.
  std::string read(const std::string& b, const std::string& o, int64_t start = 0, int64_t length = 0) {
    io::StringWriter w;
    Error err = gw_->GetObject(ctx_, b, o, start, length, w, "", {});
    EXPECT_FALSE(err) << err.Message();
    return w.Take();
  }
};

TEST_F(AzureGatewayTest, Buckets) {
  const std::string b = bucket();
  EXPECT_TRUE(isA<BucketExists>(gw_->MakeBucketWithLocation(ctx_, b, "")));
  // Capitals and an underscore break the naming rules, which gives its own error, apart from that
  // of a taken name.
  EXPECT_TRUE(isA<BucketNameInvalid>(gw_->MakeBucketWithLocation(ctx_, "No_Such", "")));
  auto info = gw_->GetBucketInfo(ctx_, b);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Name, b);
  EXPECT_GT(info->Created.time_since_epoch().count(), 0);
  EXPECT_FALSE(gw_->HeadBucket(ctx_, b));
  EXPECT_TRUE(isA<BucketNotFound>(gw_->HeadBucket(ctx_, b + "-missing")));
  auto all = gw_->ListBuckets(ctx_);
  ASSERT_TRUE(all);
  // The account may hold other buckets too, so the test looks for its own name and doesn't compare
  // the whole list.
  EXPECT_TRUE(std::ranges::any_of(*all, [&](const BucketInfo& i) { return i.Name == b; }));

  // A bucket with an object is not deleted; one holding only the gateway's
  // records is, records and all.
  ASSERT_TRUE(put(b, "o", "x"));
  EXPECT_TRUE(isA<BucketNotEmpty>(gw_->DeleteBucket(ctx_, b)));
  ASSERT_TRUE(gw_->DeleteObject(ctx_, b, "o", {}));
  // A pending upload leaves a record in the bucket but no object that a client could see, so the
  // deletion below must go through.
  ASSERT_TRUE(gw_->NewMultipartUpload(ctx_, b, "pending", {}));
  EXPECT_FALSE(gw_->DeleteBucket(ctx_, b));
  EXPECT_TRUE(isA<BucketNotFound>(gw_->HeadBucket(ctx_, b)));
  EXPECT_TRUE(isA<BucketNotFound>(gw_->DeleteBucket(ctx_, b)));
}

TEST_F(AzureGatewayTest, ObjectsOfEverySizeReadBackWithTheirMD5AsETag) {
  const std::string b = bucket();
  struct Case {
    int64_t size;
    int64_t declared;  // -1: unknown
  };
  // The known sizes sit at the edges: empty, one byte, one byte below 10 MiB and exactly 10 MiB.
  // The two of unknown size fall on either side of 10 MiB, one at 3 bytes and one 5 bytes above
  // it.
  const Case cases[] = {
      {0, 0}, {1, 1}, {10 * kMiB - 1, 10 * kMiB - 1}, {10 * kMiB, 10 * kMiB}, {3, -1}, {10 * kMiB + 5, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " declared " + std::to_string(c.declared));
    // Both numbers go into the name so that each case has an object of its own, for example
    // "obj-3--1" for 3 bytes of unknown size.
    const std::string name = "obj-" + std::to_string(c.size) + "-" + std::to_string(c.declared);
    auto u = NewUpload(c.size, 7, c.declared);
    auto oi = gw_->PutObject(ctx_, b, name, *u.reader, {});
    ASSERT_TRUE(oi) << oi.error().Message();
    const std::string want = PatternMD5(c.size, 7);
    EXPECT_EQ(oi->Size, c.size);
    EXPECT_EQ(oi->ETag, want);
    // A checksum entry must not show up among the metadata the user gave.
    EXPECT_FALSE(oi->UserDefined.contains("X-Amz-Meta-Md5sum"));
    auto r = gw_->GetObjectNInfo(ctx_, b, name, nullptr, {}, noLock, {});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(md5Of(**r), want);
  }
}

TEST_F(AzureGatewayTest, LargeObjectGoesAsBlocksOf100MiB) {
  const std::string b = bucket();
  constexpr int64_t size = 250 * kMiB;
  auto u = NewUpload(size, 9, size);
  auto oi = gw_->PutObject(ctx_, b, "big", *u.reader, {});
  ASSERT_TRUE(oi) << oi.error().Message();
  EXPECT_EQ(oi->ETag, PatternMD5(size, 9));
  // The gateway's own answers can't show how the object was cut up, so the SDK is asked for the
  // block list. Index 0 picks the committed blocks from the pair that it returns.
  const std::string blocks =
      runPython(*server_, "c = svc.get_container_client(\"" + b +
                              "\")\n"
                              "bl = c.get_blob_client(\"big\").get_block_list(\"committed\")[0]\n"
                              "print(\",\".join(str(x.size) for x in bl))");
  // 250 MiB is 262144000 bytes: two blocks of 104857600 and a rest of 52428800.
  EXPECT_EQ(blocks, "104857600,104857600,52428800\n");
  // An End of -1 leaves the range open, so starting 10 bytes before the end yields exactly 10
  // bytes.
  HTTPRangeSpec tail{.IsSuffixLength = false, .Start = size - 10, .End = -1};
  auto r = gw_->GetObjectNInfo(ctx_, b, "big", &tail, {}, noLock, {});
  ASSERT_TRUE(r);
  auto got = io::ReadAll(**r);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 10u);
}

TEST_F(AzureGatewayTest, RangesAndEarlyClose) {
  const std::string b = bucket();
  ASSERT_TRUE(put(b, "o", "0123456789"));
  EXPECT_EQ(read(b, "o", 0, 1), "0");
  EXPECT_EQ(read(b, "o", 3, 4), "3456");
  EXPECT_EQ(read(b, "o", 7, -1), "789");
  EXPECT_EQ(read(b, "o"), "0123456789");
  io::DiscardWriter sink;
  // A negative start is refused as a range error and isn't read as an offset from the end.
  EXPECT_TRUE(isA<InvalidRange>(gw_->GetObject(ctx_, b, "o", -1, 1, sink, "", {})));
  // End is inclusive here, so 2 to 4 is three bytes, "234". GetObject takes a start and a length
  // instead.
  HTTPRangeSpec mid{.IsSuffixLength = false, .Start = 2, .End = 4};
  auto r = gw_->GetObjectNInfo(ctx_, b, "o", &mid, {}, noLock, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(io::ReadAll(**r).value(), "234");

  // An empty object has no byte at offset 0, yet reading it whole must give an empty result and no
  // range error.
  ASSERT_TRUE(put(b, "empty", ""));
  EXPECT_EQ(read(b, "empty"), "");

  // Closing a reader part-way ends its transfer.
  auto big = NewUpload(12 * kMiB, 3, 12 * kMiB);
  // At 12 MiB, nearly all of the object is still unread after the 1000 bytes taken below, so Close
  // comes in the middle of the transfer.
  ASSERT_TRUE(gw_->PutObject(ctx_, b, "big", *big.reader, {}));
  auto early = gw_->GetObjectNInfo(ctx_, b, "big", nullptr, {}, noLock, {});
  ASSERT_TRUE(early);
  char buf[1000];
  ASSERT_TRUE((*early)->Read(buf));
  EXPECT_FALSE((*early)->Close());
  // A read after Close must be an error. A count of 0 would look like the normal end of the
  // object.
  EXPECT_FALSE((*early)->Read(buf));
}

TEST_F(AzureGatewayTest, MetadataNamesAreEncodedForAzure) {
  const std::string b = bucket();
  auto oi = put(b, "m", "data", {{"x-amz-meta-a_b-c", "v1"}, {"Content-Type", "text/plain"}});
  ASSERT_TRUE(oi) << oi.error().Message();
  EXPECT_EQ(oi->UserDefined.at("X-Amz-Meta-A_b-C"), "v1");
  EXPECT_EQ(oi->ContentType, "text/plain");
  const std::string seen = runPython(*server_, "p = svc.get_container_client(\"" + b +
                                                   "\").get_blob_client(\"m\").get_blob_properties()\n"
                                                   "print(sorted(p.metadata.items()))");
  // An underscore in the name is doubled and a hyphen becomes a single underscore, so A_b-C is
  // stored as A__b_C.
  EXPECT_EQ(seen, "[('A__b_C', 'v1')]\n");
  // Under that encoding two hyphens would become two underscores, which is how a single underscore
  // is stored. The name couldn't be decoded again, so it is refused.
  auto bad = put(b, "bad", "x", {{"x-amz-meta-a--b", "v"}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(isA<UnsupportedMetadata>(bad.error()));
  // The refusal must come before anything is stored.
  EXPECT_TRUE(isA<ObjectNotFound>(gw_->GetObjectInfo(ctx_, b, "bad", {}).error()));

  // A large object checks its metadata before its first block.
  auto large = NewUpload(11 * kMiB, 1, 11 * kMiB);
  ObjectOptions opts;
  opts.UserDefined = {{"x-amz-meta-a--b", "v"}};
  auto refused = gw_->PutObject(ctx_, b, "large", *large.reader, opts);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(isA<UnsupportedMetadata>(refused.error()));
  // The reader keeps a running MD5 of what passes through it. It still equals the digest of empty
  // input, which one consumed byte would change.
  EXPECT_EQ(encoding::HexEncode(large.reader->Reader().MD5Current()), "d41d8cd98f00b204e9800998ecf8427e")
      << "no byte was read";
}

TEST_F(AzureGatewayTest, CopiesWithAndWithoutMetadata) {
  const std::string b = bucket();
  auto src = put(b, "src", "copied bytes", {{"x-amz-meta-k", "v"}, {"Content-Type", "text/plain"}});
  ASSERT_TRUE(src);
  // The metadata of the copy comes from the ObjectInfo passed in. Passing the source's own info
  // keeps it, and passing one with the entries cleared, as below, drops it.
  auto same = gw_->CopyObject(ctx_, b, "src", b, "with", *src, {}, {});
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(same->UserDefined.at("X-Amz-Meta-K"), "v");
  EXPECT_EQ(same->ContentType, "text/plain");
  EXPECT_EQ(read(b, "with"), "copied bytes");

  // A copy is cleared because *src is needed again further down.
  ObjectInfo bare = *src;
  bare.UserDefined.clear();
  auto without = gw_->CopyObject(ctx_, b, "src", b, "without", bare, {}, {});
  ASSERT_TRUE(without) << without.error().Message();
  EXPECT_FALSE(without->UserDefined.contains("X-Amz-Meta-K"));
  EXPECT_EQ(read(b, "without"), "copied bytes");

  ObjectOptions refuse;
  // Returning true from this callback means the precondition failed and stops the copy.
  refuse.CheckCopyPrecondFn = [](const ObjectInfo&, const std::string&) { return true; };
  EXPECT_TRUE(isA<PreConditionFailed>(gw_->CopyObject(ctx_, b, "src", b, "no", *src, refuse, {}).error()));
  // The info passed in describes an object that exists, but the source name doesn't, so the miss
  // has to come from the copy itself.
  auto missing = gw_->CopyObject(ctx_, b, "nothing", b, "no", bare, {}, {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isA<ObjectNotFound>(missing.error())) << missing.error().Message();
}

TEST_F(AzureGatewayTest, DeletesAndMisses) {
  const std::string b = bucket();
  ASSERT_TRUE(put(b, "o", "x"));
  ASSERT_TRUE(gw_->DeleteObject(ctx_, b, "o", {}));
  // A second delete reports the miss; it doesn't succeed quietly.
  EXPECT_TRUE(isA<ObjectNotFound>(gw_->DeleteObject(ctx_, b, "o", {}).error()));
  EXPECT_TRUE(isA<ObjectNotFound>(gw_->GetObjectInfo(ctx_, b, "o", {}).error()));
  // For a single object, a missing bucket looks the same as a missing object. Only the listing
  // below tells that it is the bucket that is missing.
  EXPECT_TRUE(isA<ObjectNotFound>(gw_->GetObjectInfo(ctx_, b + "-missing", "o", {}).error()));
  auto list = gw_->ListObjects(ctx_, b + "-missing", "", "", "", 10);
  ASSERT_FALSE(list);
  EXPECT_TRUE(isA<BucketNotFound>(list.error()));
}

class AzureListingTest : public AzureGatewayTest {
 protected:
  // a00 .. a11, d/x, d/y, e, and an upload's records under the hidden prefix.
  void SetUp() override {
    AzureGatewayTest::SetUp();
    if (IsSkipped()) return;
    b_ = bucket();
    // The two-digit padding makes name order match number order: a02 comes before a10, as a2 would
    // not.
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(put(b_, fmt::format("a{:02}", i), "x"));
    for (const char* n : {"d/x", "d/y", "e"}) ASSERT_TRUE(put(b_, n, "x"));
    ASSERT_TRUE(gw_->NewMultipartUpload(ctx_, b_, "hidden", {}));
  }
  // Every name of a listing paged by n, from a gateway of its own.
  std::vector<std::string> pages(azureObjects& gw, const std::string& delimiter, int64_t n, int* calls) {
    std::vector<std::string> names;
    std::string marker;
    // The counter goes up only when another page follows, so a listing of three pages leaves it at
    // 2.
    for (*calls = 0;; ++*calls) {
      auto page = gw.ListObjects(ctx_, b_, "", marker, delimiter, n);
      EXPECT_TRUE(page) << page.error().Message();
      // The failure is already recorded. Leaving here keeps the code below from using a page that
      // isn't there.
      if (!page) return names;
      // The limit counts objects and prefixes together: with n = 4, three objects and one prefix
      // fill a page.
      EXPECT_LE(static_cast<int64_t>(page->Objects.size() + page->Prefixes.size()), n);
      for (const auto& o : page->Objects) names.push_back(o.Name);
      for (const auto& p : page->Prefixes) names.push_back(p);
      if (!page->IsTruncated) return names;
      // An empty marker would start the listing from the beginning again, and the loop wouldn't
      // end.
      EXPECT_FALSE(page->NextMarker.empty());
      marker = page->NextMarker;
    }
  }
  std::string b_;
};

TEST_F(AzureListingTest, PagesWithAndWithoutDelimiterHideTheRecords) {
  std::vector<std::string> flat;
  for (int i = 0; i < 12; ++i) flat.push_back(fmt::format("a{:02}", i));
  std::vector<std::string> delimited = flat;
  flat.insert(flat.end(), {"d/x", "d/y", "e"});
  delimited.insert(delimited.end(), {"e", "d/"});  // a page lists objects, then prefixes
  int calls = 0;
  // A fresh gateway starts without recorded markers, so the check on the cache size below speaks
  // only of this listing.
  auto gw = NewGateway();
  EXPECT_EQ(pages(*gw, "", 5, &calls), flat);
  EXPECT_GT(gw->markerCache().size(), 0u);
  // The same listing again resumes from recorded markers.
  EXPECT_EQ(pages(*gw, "", 5, &calls), flat);
  auto all = gw->ListObjects(ctx_, b_, "", "", "/", 100);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Prefixes, std::vector<std::string>{"d/"});
  // The twelve a names and "e" make 13 objects; d/x and d/y are folded into the single prefix
  // "d/".
  EXPECT_EQ(all->Objects.size(), 13u);
  auto paged = pages(*gw, "/", 4, &calls);
  // Each page puts its objects before its prefixes, so the place of "d/" depends on where the
  // pages break. Sorting takes that out, while a name listed twice or lost still shows.
  std::ranges::sort(paged);
  std::ranges::sort(delimited);
  EXPECT_EQ(paged, delimited);
  // A delimiter other than "/" never shows the records either.
  auto dots = gw->ListObjects(ctx_, b_, "", "", ".", 100);
  ASSERT_TRUE(dots);
  // With this delimiter a record could turn up as a whole name or be folded into a prefix, so both
  // lists are searched.
  for (const auto& o : dots->Objects) EXPECT_FALSE(o.Name.starts_with(kHiddenPrefix)) << o.Name;
  for (const auto& p : dots->Prefixes) EXPECT_FALSE(p.starts_with(kHiddenPrefix)) << p;
}

TEST_F(AzureListingTest, MarkersFromCacheOrNot) {
  auto warm = NewGateway();
  auto first = warm->ListObjects(ctx_, b_, "", "", "", 5);
  ASSERT_TRUE(first && first->IsTruncated);
  // The marker is the last name returned: five names from a00 end at a04.
  EXPECT_EQ(first->NextMarker, "a04");
  // Cached, uncached and between-pages markers resume at the same place.
  auto cold = NewGateway();
  // `warm` has just listed up to a04, while `cold` has listed nothing. Both must give the same
  // names, so the cache may change how a page is found but not what it holds.
  for (auto* gw : {warm.get(), cold.get()}) {
    auto next = gw->ListObjects(ctx_, b_, "", "a04", "", 3);
    ASSERT_TRUE(next);
    ASSERT_EQ(next->Objects.size(), 3u);
    EXPECT_EQ(next->Objects[0].Name, "a05");
    // The page before this one held a05, a06 and a07, so a06 lies inside a page and not at its
    // end.
    auto between = gw->ListObjects(ctx_, b_, "", "a06", "", 2);
    ASSERT_TRUE(between);
    EXPECT_EQ(between->Objects[0].Name, "a07");
  }
  // A marker recorded for one prefix never serves another.
  auto other = warm->ListObjects(ctx_, b_, "d/", "a04", "", 5);
  ASSERT_TRUE(other);
  // "a04" sorts before every name under "d/", so both d/x and d/y are due, even though this
  // gateway has already listed past a04 with an empty prefix.
  ASSERT_EQ(other->Objects.size(), 2u);
  EXPECT_EQ(other->Objects[0].Name, "d/x");

  // Given both a continuation token and a start-after name, the token wins: the page begins after
  // a10, not after a00.
  auto v2 = warm->ListObjectsV2(ctx_, b_, "", "a10", "", 10, false, "a00");
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->Objects.front().Name, "a11");
  EXPECT_EQ(v2->ContinuationToken, "a10");
  // After a10 only a11, d/x, d/y and e remain, four names against a limit of 10.
  EXPECT_FALSE(v2->IsTruncated);
  auto v2first = warm->ListObjectsV2(ctx_, b_, "", "", "", 2, false, "a00");
  ASSERT_TRUE(v2first);
  EXPECT_TRUE(v2first->IsTruncated);
  // Without a token the start-after name applies: a01 and a02 fill the page of two, and the last
  // one becomes the next token.
  EXPECT_EQ(v2first->NextContinuationToken, "a02");
}

TEST_F(AzureListingTest, ACachedMarkerTheServiceRefusesIsDroppedOnce) {
  auto gw = NewGateway();
  // The scope has to equal the bucket, prefix and delimiter of the listing below, or the planted
  // marker would not be considered for it.
  const ListingScope scope{.Bucket = b_, .Prefix = "", .Delimiter = ""};
  gw->markerCache().insert(scope, "a03", "!not-a-marker!");
  auto page = gw->ListObjects(ctx_, b_, "", "a04", "", 2);
  // The bad marker sits at a03, just before the requested a04. The listing has to get past the
  // refusal and still return what follows a04, so the caller sees no error.
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_EQ(page->Objects.size(), 2u);
  EXPECT_EQ(page->Objects[0].Name, "a05");
}

TEST_F(AzureGatewayTest, PublicReadPolicyAndTheRest) {
  const std::string b = bucket();
  ASSERT_TRUE(put(b, "o", "public"));
  EXPECT_TRUE(isA<BucketPolicyNotFound>(gw_->GetBucketPolicy(ctx_, b).error()));
  auto parse = [&](const std::string& doc) {
    auto p = policy::ParsePolicyDocument(doc, b);
    EXPECT_TRUE(p.policy) << p.err.Message();
    return *p.policy;
  };
  // The raw strings are cut in two so that the bucket name can be put into the resource.
  const std::string readBucket = R"({"Effect":"Allow","Principal":{"AWS":["*"]},"Action":["s3:GetBucketLocation",
      "s3:ListBucket"],"Resource":["arn:aws:s3:::)" +
                                 b + R"("]})";
  const std::string readObjects = R"({"Effect":"Allow","Principal":{"AWS":["*"]},"Action":["s3:GetObject"],
      "Resource":["arn:aws:s3:::)" +
                                  b + R"(/*"]})";
  const std::string denyObjects = R"({"Effect":"Deny","Principal":{"AWS":["*"]},"Action":["s3:GetObject"],
      "Resource":["arn:aws:s3:::)" +
                                  b + R"(/secret/*"]})";
  const std::string writeObjects = R"({"Effect":"Allow","Principal":{"AWS":["*"]},"Action":["s3:PutObject"],
      "Resource":["arn:aws:s3:::)" +
                                   b + R"(/*"]})";
  // Joins the statements with commas inside one document, so two statements A and B give
  // "Statement":[A,B].
  auto doc = [](std::initializer_list<std::string> statements) {
    std::string s = R"({"Version":"2012-10-17","Statement":[)";
    bool first = true;
    for (const auto& st : statements) {
      s += (first ? "" : ",") + st;
      first = false;
    }
    return s + "]}";
  };
  // Public read is accepted only as the pair of bucket and object reading. Object reading alone,
  // an added write or a Deny beside the pair is refused as a whole, without being reduced to the
  // part that would fit.
  for (const std::string& refused : {doc({readBucket, readObjects, denyObjects}), doc({readBucket, writeObjects}),
                                     doc({readObjects}), doc({readBucket, readObjects, writeObjects})}) {
    EXPECT_TRUE(isA<NotImplemented>(gw_->SetBucketPolicy(ctx_, b, parse(refused)))) << refused;
  }
  EXPECT_TRUE(isA<BucketPolicyNotFound>(gw_->GetBucketPolicy(ctx_, b).error()));

  ASSERT_FALSE(gw_->SetBucketPolicy(ctx_, b, parse(doc({readBucket, readObjects}))));
  auto back = gw_->GetBucketPolicy(ctx_, b);
  ASSERT_TRUE(back) << back.error().Message();
  // The two statements that were set come back as one that covers both resources. The policy is
  // equal in meaning but not the same text.
  ASSERT_EQ((*back)->Statements.size(), 1u);
  EXPECT_TRUE((*back)->Statements[0].Actions.Contains("s3:GetObject"));
  EXPECT_EQ((*back)->Statements[0].Resources.size(), 2u);

  // Anyone may read now: an anonymous gateway sends no Authorization.
  auto anon = NewGateway(true);
  auto oi = anon->GetObjectInfo(ctx_, b, "o", {});
  ASSERT_TRUE(oi) << oi.error().Message();
  io::StringWriter w;
  ASSERT_FALSE(anon->GetObject(ctx_, b, "o", 0, 0, w, "", {}));
  EXPECT_EQ(w.str(), "public");
  // The public access covers reading only, so an anonymous delete stays forbidden.
  EXPECT_TRUE(isA<AccessDenied>(anon->DeleteObject(ctx_, b, "o", {}).error()));

  ASSERT_FALSE(gw_->DeleteBucketPolicy(ctx_, b));
  EXPECT_TRUE(isA<BucketPolicyNotFound>(gw_->GetBucketPolicy(ctx_, b).error()));
  // The same anonymous gateway that could read a moment ago is now turned away, so removing the
  // policy takes effect at the service.
  EXPECT_FALSE(anon->GetObjectInfo(ctx_, b, "o", {}));
}

TEST_F(AzureGatewayTest, WrongCredentialsAreACredentialsErrorThroughARequestCopy) {
  // Signed for an account the emulator does not hold under this host.
  auto wrong = NewGateway(false, "intruder");
  int responses = 0;
  // The callbacks belong to the returned copy. This one counts the responses, so it shows both how
  // many requests were made and through which gateway they went.
  auto copy = WithRequestLogging(wrong, {}, [&](const auto&, const auto&, auto, const Error&) { ++responses; }, {});
  auto got = copy->ListBuckets(ctx_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), errInvalidAccessOrSecretKey);
  // One response means that the refused request was not tried again.
  EXPECT_EQ(responses, 1);
  // The cached gateway itself has no callbacks.
  auto direct = wrong->ListBuckets(ctx_);
  ASSERT_FALSE(direct);
  // Without the copy the error stays the service's own, with its status code. The general
  // credentials error was seen only through the copy.
  const auto* se = errors::As<ServiceError>(direct.error());
  ASSERT_NE(se, nullptr) << direct.error().Message();
  EXPECT_EQ(se->StatusCode, 403);
  // The count is still 1, so this call didn't reach the callback and making the copy left the
  // original gateway unchanged.
  EXPECT_EQ(responses, 1);
}

// A suite of its own: it stops its Azurite.
class AzureStoppedServiceTest : public AzuriteSuite {};

// A reader that loses its service must end in an error. A clean end would pass a cut-off object as
// a complete one.
TEST_F(AzureStoppedServiceTest, AReadFailsWhenTheServiceGoesAway) {
  const std::string b = NewBucketName();
  ASSERT_FALSE(gw_->MakeBucketWithLocation(ctx_, b, ""));
  // The object is far larger than the 1 MiB read before the kill, so that the service goes away in
  // the middle of the transfer.
  auto u = NewUpload(64 * kMiB, 5, 64 * kMiB);
  ASSERT_TRUE(gw_->PutObject(ctx_, b, "o", *u.reader, {}));
  auto r = gw_->GetObjectNInfo(ctx_, b, "o", nullptr, {}, noLock, {});
  ASSERT_TRUE(r);
  std::string buf(1 << 20, '\0');
  ASSERT_TRUE((*r)->Read(buf));
  server_->Kill();
  // Starts at 1 only to enter the loop. The loop ends on an error or on a count of 0, and the
  // check after it tells the two apart.
  Result<size_t> n = size_t{1};
  int64_t total = 0;
  while (n && *n > 0) {
    n = (*r)->Read(buf);
    if (n) total += static_cast<int64_t>(*n);
  }
  EXPECT_FALSE(n) << "read " << total << " bytes to a clean end";
  // A new request must fail as well, not just the transfer that was under way.
  EXPECT_FALSE(gw_->GetObjectInfo(ctx_, b, "o", {}));
}

}  // namespace
}  // namespace vorerero::cmd::azure
