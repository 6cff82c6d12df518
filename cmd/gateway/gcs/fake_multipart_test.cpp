// Multipart uploads of the Cloud Storage gateway against the fake:
// completion by composition in rounds, the checks on parts and on whose
// upload a request names, listings, aborts, and nothing left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "cmd/errors/object_api_errors.h"
#include "cmd/gateway/gcs/multipart_records.h"
#include "cmd/gateway/gcs/testing/fake_gcs.h"
#include "cmd/gateway/testing/upload_data.h"
#include "cmd/get_object_reader.h"
#include "cmd/put_obj_reader.h"
#include "pkg/base/encoding.h"

namespace vorerero::cmd::gcs {
namespace {

using gateway::testing::NewUpload;
using gateway::testing::PatternReader;
using testing::FakeGCSSuite;

constexpr int64_t kMiB = int64_t{1024} * 1024;

template <class T>
bool isA(const Error& e) {
  return errors::As<T>(e) != nullptr;
}

class GCSMultipartTest : public FakeGCSSuite {
 protected:
  Result<PartInfo> putPart(const std::string& b, const std::string& o, const std::string& id, int64_t n, int64_t size,
                           uint8_t seed) {
    auto u = NewUpload(size, seed, size);
    return gw_->PutObjectPart(ctx_, b, o, id, n, *u.reader, {});
  }
  // Parts 1..count of 5 MiB (seed 1) but the last, of 1234 bytes (seed 2):
  // what expectedMD5(count, 1234) digests. Fewer when a send fails.
  std::vector<CompletePart> putParts(const std::string& b, const std::string& o, const std::string& id, int64_t count) {
    std::vector<CompletePart> named;
    for (int64_t n = 1; n <= count; ++n) {
      const bool last = n == count;
      auto p = putPart(b, o, id, n, last ? 1234 : 5 * kMiB, last ? 2 : 1);
      EXPECT_TRUE(p) << n << ": " << p.error().Message();
      if (!p) break;
      named.push_back({.PartNumber = n, .ETag = p->ETag});
    }
    return named;
  }
  // The hex MD5 of an object's content; "" when it cannot be read.
  std::string readMD5(const std::string& b, const std::string& o) {
    auto r = gw_->GetObjectNInfo(ctx_, b, o, nullptr, {}, noLock, {});
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return "";
    digest::Hasher h(digest::Algorithm::kMD5);
    const bool read = static_cast<bool>(io::Copy(h, **r));
    (void)(*r)->Close();
    return read ? encoding::HexEncode(h.Sum()) : "";
  }
  void expectNothingHidden(const std::string& b) {
    for (const std::string& n : AllNames(b)) EXPECT_FALSE(n.starts_with(kHiddenPrefix)) << n;
  }
};

// The MD5 of parts-1 parts of 5 MiB (seed 1) and a last one of lastSize
// (seed 2).
std::string expectedMD5(int64_t parts, int64_t lastSize) {
  digest::Hasher h(digest::Algorithm::kMD5);
  auto feed = [&](int64_t n, uint8_t seed) {
    PatternReader r(n, seed);
    EXPECT_TRUE(io::Copy(h, r));
  };
  for (int64_t i = 0; i + 1 < parts; ++i) feed(5 * kMiB, 1);
  feed(lastSize, 2);
  return encoding::HexEncode(h.Sum());
}

TEST_F(GCSMultipartTest, CompositionRounds) {
  struct Case {
    int64_t parts;
    int composes;  // 32 sources at most each
  };
  for (const Case& c : {Case{1, 1}, Case{32, 1}, Case{33, 3}}) {
    const std::string b = NewBucket();
    ObjectOptions opts;
    opts.UserDefined = {{"Content-Type", "video/mp4"}, {"X-Amz-Meta-Kind", "movie"}};
    auto id = gw_->NewMultipartUpload(ctx_, b, "movie", opts);
    ASSERT_TRUE(id);
    const std::vector<CompletePart> named = putParts(b, "movie", *id, c.parts);
    ASSERT_EQ(static_cast<int64_t>(named.size()), c.parts);
    const int before = fake_->Stats()["compose"];
    auto done = gw_->CompleteMultipartUpload(ctx_, b, "movie", *id, named, {});
    ASSERT_TRUE(done) << c.parts << ": " << done.error().Message();
    EXPECT_EQ(fake_->Stats()["compose"], before + c.composes) << c.parts;
    EXPECT_EQ(done->Size, (c.parts - 1) * 5 * kMiB + 1234);
    EXPECT_TRUE(done->ETag.ends_with("-1"));
    EXPECT_EQ(done->ContentType, "video/mp4");
    EXPECT_EQ(done->UserDefined.at("X-Amz-Meta-Kind"), "movie");
    EXPECT_EQ(readMD5(b, "movie"), expectedMD5(c.parts, 1234)) << c.parts;
    expectNothingHidden(b);
  }
}

// More parts than one round of rounds holds (32 x 32): the sources
// compose through two levels. 7.3 GiB pass through the gateway.
TEST_F(GCSMultipartTest, FifteenHundredParts) {
  if (std::getenv("VORERERO_TEST_LONG") == nullptr) GTEST_SKIP() << "long tier: set VORERERO_TEST_LONG";
  const std::string b = NewBucket();
  auto id = gw_->NewMultipartUpload(ctx_, b, "huge", {});
  ASSERT_TRUE(id);
  const std::vector<CompletePart> named = putParts(b, "huge", *id, 1500);
  ASSERT_EQ(named.size(), 1500u);
  const int before = fake_->Stats()["compose"];
  auto done = gw_->CompleteMultipartUpload(ctx_, b, "huge", *id, named, {});
  ASSERT_TRUE(done) << done.error().Message();
  // 47 of the parts, 2 of those, the object.
  EXPECT_EQ(fake_->Stats()["compose"], before + 50);
  EXPECT_EQ(done->Size, int64_t{1499} * 5 * kMiB + 1234);
  expectNothingHidden(b);
}

TEST_F(GCSMultipartTest, PartsNamedWrongAreRefused) {
  const std::string b = NewBucket();
  auto id = gw_->NewMultipartUpload(ctx_, b, "k", {});
  ASSERT_TRUE(id);
  auto p1 = putPart(b, "k", *id, 1, 5 * kMiB - 1, 1);
  auto p2 = putPart(b, "k", *id, 2, 10, 2);
  ASSERT_TRUE(p1 && p2);
  // Parts not there with the named ETag are S3's InvalidPart, not a
  // missing upload.
  auto wrong = gw_->CompleteMultipartUpload(ctx_, b, "k", *id, {{.PartNumber = 1, .ETag = "0123"}}, {});
  ASSERT_TRUE(isA<InvalidPart>(wrong.error())) << wrong.error().Message();
  EXPECT_EQ(errors::As<InvalidPart>(wrong.error())->ExpETag, p1->ETag);
  EXPECT_TRUE(isA<InvalidPart>(
      gw_->CompleteMultipartUpload(ctx_, b, "k", *id, {{.PartNumber = 3, .ETag = p2->ETag}}, {}).error()));
  auto small = gw_->CompleteMultipartUpload(
      ctx_, b, "k", *id, {{.PartNumber = 1, .ETag = p1->ETag}, {.PartNumber = 2, .ETag = p2->ETag}}, {});
  ASSERT_TRUE(isA<PartTooSmall>(small.error()));
  EXPECT_EQ(errors::As<PartTooSmall>(small.error())->PartSize, 5 * kMiB - 1);
  EXPECT_TRUE(isA<InvalidPart>(gw_->CompleteMultipartUpload(ctx_, b, "k", *id, {}, {}).error()));
  for (int64_t bad : {0, -1, 10001}) EXPECT_TRUE(isA<InvalidPart>(putPart(b, "k", *id, bad, 1, 1).error())) << bad;
  EXPECT_TRUE(isA<InvalidUploadID>(putPart(b, "k", "0f8fad5b-d9cb-469f-a165-70867728950e", 1, 1, 1).error()));
  EXPECT_TRUE(isA<InvalidUploadID>(putPart(b, "k", "../../x", 1, 1, 1).error()));

  // The same size as the last part is fine: a part sent again with other
  // bytes replaces the first.
  auto again = putPart(b, "k", *id, 1, 5 * kMiB, 3);
  ASSERT_TRUE(again);
  EXPECT_NE(again->ETag, p1->ETag);
  auto parts = gw_->ListObjectParts(ctx_, b, "k", *id, 0, 0, {});
  ASSERT_TRUE(parts) << parts.error().Message();
  ASSERT_EQ(parts->Parts.size(), 2u);
  EXPECT_EQ(parts->Parts[0].ETag, again->ETag);
  EXPECT_TRUE(isA<InvalidPart>(
      gw_->CompleteMultipartUpload(ctx_, b, "k", *id, {{.PartNumber = 1, .ETag = p1->ETag}}, {}).error()));
  auto done = gw_->CompleteMultipartUpload(
      ctx_, b, "k", *id, {{.PartNumber = 1, .ETag = again->ETag}, {.PartNumber = 2, .ETag = p2->ETag}}, {});
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->Size, 5 * kMiB + 10);
  expectNothingHidden(b);
}

TEST_F(GCSMultipartTest, AnotherObjectsUploadIsNotTouched) {
  const std::string b = NewBucket();
  auto id = gw_->NewMultipartUpload(ctx_, b, "mine", {});
  ASSERT_TRUE(id);
  auto p = putPart(b, "mine", *id, 1, 100, 1);
  ASSERT_TRUE(p);
  EXPECT_TRUE(isA<InvalidUploadID>(putPart(b, "theirs", *id, 2, 100, 1).error()));
  EXPECT_TRUE(isA<InvalidUploadID>(gw_->ListObjectParts(ctx_, b, "theirs", *id, 0, 10, {}).error()));
  EXPECT_TRUE(isA<InvalidUploadID>(gw_->AbortMultipartUpload(ctx_, b, "theirs", *id, {})));
  EXPECT_TRUE(isA<InvalidUploadID>(
      gw_->CompleteMultipartUpload(ctx_, b, "theirs", *id, {{.PartNumber = 1, .ETag = p->ETag}}, {}).error()));
  const std::string other = NewBucket();
  EXPECT_TRUE(isA<InvalidUploadID>(gw_->AbortMultipartUpload(ctx_, other, "mine", *id, {})));
  auto parts = gw_->ListObjectParts(ctx_, b, "mine", *id, 0, 10, {});
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->Parts.size(), 1u);
  EXPECT_EQ(parts->Parts[0].ETag, p->ETag);
}

TEST_F(GCSMultipartTest, ListingsAndAborts) {
  const std::string b = NewBucket();
  auto a = gw_->NewMultipartUpload(ctx_, b, "photos/a", {});
  auto c = gw_->NewMultipartUpload(ctx_, b, "photos/c", {});
  auto d = gw_->NewMultipartUpload(ctx_, b, "docs/d", {});
  ASSERT_TRUE(a && c && d);
  struct Case {
    std::string prefix;
    size_t want;
  };
  for (const Case& cs : {Case{"", 3}, Case{"photos/", 2}, Case{"photos/a", 1}, Case{"x", 0}}) {
    auto list = gw_->ListMultipartUploads(ctx_, b, cs.prefix, "", "", "", 1000);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->Uploads.size(), cs.want) << cs.prefix;
  }
  // An upload whose record goes between the page and its read is left out.
  fake_->SetFaults({{{"method", "GET"}, {"path", *c}, {"status", 404}, {"reason", "notFound"}, {"times", 1}}});
  auto racing = gw_->ListMultipartUploads(ctx_, b, "", "", "", "", 1000);
  fake_->SetFaults(nlohmann::json::array());
  ASSERT_TRUE(racing) << racing.error().Message();
  EXPECT_EQ(racing->Uploads.size(), 2u);
  for (int64_t n = 1; n <= 3; ++n) ASSERT_TRUE(putPart(b, "photos/a", *a, n, 10, 1));
  auto page = gw_->ListObjectParts(ctx_, b, "photos/a", *a, 0, 3, {});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Parts.size(), 3u);
  auto first = gw_->ListObjectParts(ctx_, b, "photos/a", *a, 0, 2, {});
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->IsTruncated);
  EXPECT_EQ(first->NextPartNumberMarker, 2);
  auto rest = gw_->ListObjectParts(ctx_, b, "photos/a", *a, 2, 2, {});
  ASSERT_TRUE(rest);
  EXPECT_FALSE(rest->IsTruncated);
  ASSERT_EQ(rest->Parts.size(), 1u);
  EXPECT_EQ(rest->Parts[0].PartNumber, 3);

  // A deletion that fails fails the abort, which can be sent again.
  fake_->SetFaults({{{"method", "DELETE"}, {"path", "/o/"}, {"status", 503}, {"times", 1}}});
  EXPECT_TRUE(gw_->AbortMultipartUpload(ctx_, b, "photos/a", *a, {}));
  fake_->SetFaults(nlohmann::json::array());
  for (const auto& [id, key] : {std::pair{*a, "photos/a"}, std::pair{*c, "photos/c"}, std::pair{*d, "docs/d"}}) {
    EXPECT_FALSE(gw_->AbortMultipartUpload(ctx_, b, key, id, {})) << key;
  }
  EXPECT_TRUE(isA<InvalidUploadID>(gw_->AbortMultipartUpload(ctx_, b, "docs/d", *d, {})));
  expectNothingHidden(b);
  EXPECT_FALSE(gw_->DeleteBucket(ctx_, b));
}

TEST_F(GCSMultipartTest, OverlappingSendsOfAPartKeepTheLastWritten) {
  const std::string b = NewBucket();
  auto id = gw_->NewMultipartUpload(ctx_, b, "o", {});
  ASSERT_TRUE(id);
  // The first send's clean-up listing waits until the second send has
  // written its part and cleaned up after itself.
  const int held = fake_->Stats()["held"];  // the suite's fake counts every test's
  fake_->SetFaults({{{"hold", uploadDir(*id)}, {"times", 1}}});
  auto first = std::async(std::launch::async, [&] { return putPart(b, "o", *id, 1, 100, 1); });
  while (fake_->Stats()["held"] <= held) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto second = putPart(b, "o", *id, 1, 200, 2);
  fake_->Release();
  ASSERT_TRUE(second) << second.error().Message();
  auto firstDone = first.get();
  ASSERT_TRUE(firstDone) << firstDone.error().Message();
  auto parts = gw_->ListObjectParts(ctx_, b, "o", *id, 0, 1000, {});
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->Parts.size(), 1u);
  EXPECT_EQ(parts->Parts[0].ETag, second->ETag);
  auto done = gw_->CompleteMultipartUpload(ctx_, b, "o", *id, {{.PartNumber = 1, .ETag = second->ETag}}, {});
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->Size, 200);
}

// A composition that misses a source (a part replaced since the listing)
// starts over from a new listing; a source missing on every try is
// InvalidPart, with the upload left as it was.
TEST_F(GCSMultipartTest, ACompositionMissingASourceIsTriedAgain) {
  struct Case {
    int missing;  // compositions answered 404
    bool completes;
  };
  for (const Case& c : {Case{1, true}, Case{2, true}, Case{3, false}}) {
    const std::string b = NewBucket();
    auto id = gw_->NewMultipartUpload(ctx_, b, "o", {});
    ASSERT_TRUE(id);
    const std::vector<CompletePart> named = putParts(b, "o", *id, 2);
    ASSERT_EQ(named.size(), 2u);
    fake_->SetFaults(
        {{{"method", "POST"}, {"path", "/compose"}, {"status", 404}, {"reason", "notFound"}, {"times", c.missing}}});
    auto done = gw_->CompleteMultipartUpload(ctx_, b, "o", *id, named, {});
    fake_->SetFaults(nlohmann::json::array());
    if (!c.completes) {
      ASSERT_FALSE(done);
      EXPECT_TRUE(isA<InvalidPart>(done.error())) << done.error().Message();
      auto parts = gw_->ListObjectParts(ctx_, b, "o", *id, 0, 10, {});
      ASSERT_TRUE(parts);
      EXPECT_EQ(parts->Parts.size(), 2u);
      done = gw_->CompleteMultipartUpload(ctx_, b, "o", *id, named, {});
    }
    ASSERT_TRUE(done) << c.missing << ": " << done.error().Message();
    EXPECT_EQ(done->Size, 5 * kMiB + 1234);
    expectNothingHidden(b);
  }
}

// A part sent again with other bytes while the completion composes: the
// completion, naming the replaced ETag, answers InvalidPart and leaves
// the upload whole; one naming the new ETag completes with the new bytes.
TEST_F(GCSMultipartTest, APartResentDuringTheCompletionFailsItCleanly) {
  const std::string b = NewBucket();
  auto id = gw_->NewMultipartUpload(ctx_, b, "o", {});
  ASSERT_TRUE(id);
  auto p1 = putPart(b, "o", *id, 1, 5 * kMiB, 1);
  auto old2 = putPart(b, "o", *id, 2, 1234, 3);
  ASSERT_TRUE(p1 && old2);
  const int held = fake_->Stats()["held"];
  fake_->SetFaults({{{"hold_compose", "o"}, {"times", 1}}});
  auto completing = std::async(std::launch::async, [&] {
    return gw_->CompleteMultipartUpload(
        ctx_, b, "o", *id, {{.PartNumber = 1, .ETag = p1->ETag}, {.PartNumber = 2, .ETag = old2->ETag}}, {});
  });
  while (fake_->Stats()["held"] <= held) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto new2 = putPart(b, "o", *id, 2, 1234, 2);
  fake_->Release();
  ASSERT_TRUE(new2) << new2.error().Message();
  auto raced = completing.get();
  ASSERT_FALSE(raced);
  EXPECT_TRUE(isA<InvalidPart>(raced.error())) << raced.error().Message();
  EXPECT_TRUE(isA<ObjectNotFound>(gw_->GetObjectInfo(ctx_, b, "o", {}).error()));
  auto done = gw_->CompleteMultipartUpload(
      ctx_, b, "o", *id, {{.PartNumber = 1, .ETag = p1->ETag}, {.PartNumber = 2, .ETag = new2->ETag}}, {});
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(readMD5(b, "o"), expectedMD5(2, 1234));
  expectNothingHidden(b);
}

// Two completions of one upload of more than 32 parts, naming other parts,
// held at their final compositions until both have made their rounds:
// each composes the parts it named, and no round of either is left.
TEST_F(GCSMultipartTest, OverlappingCompletionsComposeTheirOwnParts) {
  const std::string b = NewBucket();
  auto id = gw_->NewMultipartUpload(ctx_, b, "o", {});
  ASSERT_TRUE(id);
  std::vector<CompletePart> all;
  for (int64_t n = 1; n <= 34; ++n) {
    auto p = putPart(b, "o", *id, n, n == 34 ? 1234 : 5 * kMiB, 1);
    ASSERT_TRUE(p) << n << ": " << p.error().Message();
    all.push_back({.PartNumber = n, .ETag = p->ETag});
  }
  const std::vector<CompletePart> first(all.begin(), all.begin() + 33);  // 1..33
  std::vector<CompletePart> second(all.begin(), all.begin() + 32);       // 1..32, 34
  second.push_back(all.back());
  const int held = fake_->Stats()["held"];
  fake_->SetFaults({{{"hold_compose", "o"}, {"times", 2}}});
  auto complete = [&](const std::vector<CompletePart>& parts) {
    return std::async(std::launch::async,
                      [&, parts] { return gw_->CompleteMultipartUpload(ctx_, b, "o", *id, parts, {}); });
  };
  auto waitHeld = [&](int n) {
    while (fake_->Stats()["held"] < held + n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  auto a = complete(first);
  waitHeld(1);
  auto c = complete(second);
  waitHeld(2);
  fake_->Release();
  auto doneA = a.get();
  auto doneC = c.get();
  fake_->SetFaults(nlohmann::json::array());
  ASSERT_TRUE(doneA) << doneA.error().Message();
  ASSERT_TRUE(doneC) << doneC.error().Message();
  EXPECT_EQ(doneA->Size, 5 * kMiB * 33);
  EXPECT_EQ(doneC->Size, 5 * kMiB * 32 + 1234);
  auto stored = gw_->GetObjectInfo(ctx_, b, "o", {});
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_TRUE(stored->Size == doneA->Size || stored->Size == doneC->Size) << stored->Size;
  expectNothingHidden(b);
}

// An upload that ends while a completion waits on its composition (aborted,
// or completed by another request): the completion answers NoSuchUpload,
// as S3 does for an upload no longer there, and nothing of it is left.
TEST_F(GCSMultipartTest, AnUploadEndedDuringTheCompletionIsNoSuchUpload) {
  for (const bool aborted : {true, false}) {
    SCOPED_TRACE(aborted ? "aborted" : "completed by another");
    const std::string b = NewBucket();
    auto id = gw_->NewMultipartUpload(ctx_, b, "o", {});
    ASSERT_TRUE(id);
    const std::vector<CompletePart> parts = putParts(b, "o", *id, 2);
    ASSERT_EQ(parts.size(), 2u);
    const int held = fake_->Stats()["held"];
    fake_->SetFaults({{{"hold_compose", "o"}, {"times", 1}}});
    auto completing =
        std::async(std::launch::async, [&] { return gw_->CompleteMultipartUpload(ctx_, b, "o", *id, parts, {}); });
    while (fake_->Stats()["held"] <= held) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (aborted) {
      EXPECT_FALSE(gw_->AbortMultipartUpload(ctx_, b, "o", *id, {}));
    } else {
      auto other = gw_->CompleteMultipartUpload(ctx_, b, "o", *id, parts, {});
      EXPECT_TRUE(other) << other.error().Message();
    }
    fake_->Release();
    auto late = completing.get();
    fake_->SetFaults(nlohmann::json::array());
    ASSERT_FALSE(late);
    EXPECT_TRUE(isA<InvalidUploadID>(late.error())) << late.error().Message();
    EXPECT_EQ(static_cast<bool>(gw_->GetObjectInfo(ctx_, b, "o", {})), !aborted);
    expectNothingHidden(b);
  }
}

// A client that leaves once the object is composed (its request context
// cancelled as the first intermediate object is deleted) still has the
// intermediate objects and the upload cleared: nothing else ever finds them.
TEST_F(GCSMultipartTest, ACompletionWhoseClientLeavesStillClearsUp) {
  auto cancellable = Context::WithCancel(Context::Background());
  const Context ctx = cancellable.first;
  const CancelFunc cancel = cancellable.second;
  RequestLogHooks hooks{.OnRequest = [cancel](const std::string&) -> s3client::RequestInitiatedCallback {
                          return [cancel](const s3client::http::Request& r) {
                            if (r.Method == "DELETE") cancel();
                          };
                        },
                        .OnResponse = {}};
  auto gw = fake_->NewGateway(false, hooks);
  ASSERT_TRUE(gw);
  const std::string b = NewBucket();
  auto id = gw_->NewMultipartUpload(ctx_, b, "o", {});
  ASSERT_TRUE(id);
  const std::vector<CompletePart> parts = putParts(b, "o", *id, 33);
  ASSERT_EQ(parts.size(), 33u);
  auto done = gw->CompleteMultipartUpload(ctx, b, "o", *id, parts, {});
  cancel();
  ASSERT_TRUE(ctx.Done());
  EXPECT_TRUE(done) << done.error().Message();
  if (done) EXPECT_EQ(readMD5(b, "o"), expectedMD5(33, 1234));
  expectNothingHidden(b);
}

// With a delimiter the keys holding it after the prefix roll up into
// common prefixes, each one entry of the page; a limit of 0 lists nothing
// and, as S3, answers the page not truncated.
TEST_F(GCSMultipartTest, UploadListingsRollUpUnderADelimiter) {
  const std::string b = NewBucket();
  for (const char* key : {"a", "photos/2024/x", "photos/2024/y", "photos/z", "docs/d"}) {
    ASSERT_TRUE(gw_->NewMultipartUpload(ctx_, b, key, {}));
  }
  using Names = std::vector<std::string>;
  struct Case {
    std::string prefix, delimiter, keyMarker;
    int64_t limit;
    Names uploads, prefixes;
    bool truncated;
    std::string nextKeyMarker;
  };
  const Case cases[] = {
      {"", "/", "", 1000, {"a"}, {"docs/", "photos/"}, false, ""},
      {"photos/", "/", "", 1000, {"photos/z"}, {"photos/2024/"}, false, ""},
      {"", "/", "", 2, {"a"}, {"docs/"}, true, "docs/"},
      {"", "/", "docs/", 1000, {}, {"photos/"}, false, ""},
      {"photos/", "", "", 1000, {"photos/2024/x", "photos/2024/y", "photos/z"}, {}, false, ""},
      {"", "/", "", 0, {}, {}, false, ""},
      {"x", "", "", 0, {}, {}, false, ""},
  };
  for (const Case& c : cases) {
    auto page = gw_->ListMultipartUploads(ctx_, b, c.prefix, c.keyMarker, "", c.delimiter, c.limit);
    ASSERT_TRUE(page) << page.error().Message();
    Names uploads;
    for (const auto& u : page->Uploads) uploads.push_back(u.Object);
    const std::string what = c.prefix + "|" + c.delimiter + "|" + c.keyMarker + "|" + std::to_string(c.limit);
    EXPECT_EQ(uploads, c.uploads) << what;
    EXPECT_EQ(page->CommonPrefixes, c.prefixes) << what;
    EXPECT_EQ(page->IsTruncated, c.truncated) << what;
    EXPECT_EQ(page->NextKeyMarker, c.nextKeyMarker) << what;
  }
}

TEST_F(GCSMultipartTest, UploadListingsPageByKeyAndUploadID) {
  const std::string b = NewBucket();
  std::vector<std::pair<std::string, std::string>> all;  // key, upload id
  for (const char* key : {"b", "a", "c/d", "a"}) {
    auto id = gw_->NewMultipartUpload(ctx_, b, key, {});
    ASSERT_TRUE(id);
    all.emplace_back(key, *id);
  }
  std::sort(all.begin(), all.end());
  // Pages of every size, each from the markers of the one before.
  for (int64_t limit : {1, 2, 3, 1000}) {
    std::vector<std::pair<std::string, std::string>> walked;
    std::string keyMarker, idMarker;
    for (int pages = 0; pages < 10; ++pages) {
      auto page = gw_->ListMultipartUploads(ctx_, b, "", keyMarker, idMarker, "", limit);
      ASSERT_TRUE(page) << page.error().Message();
      EXPECT_LE(static_cast<int64_t>(page->Uploads.size()), limit);
      for (const auto& u : page->Uploads) walked.emplace_back(u.Object, u.UploadID);
      if (!page->IsTruncated) break;
      EXPECT_EQ(page->NextKeyMarker, walked.back().first);
      EXPECT_EQ(page->NextUploadIDMarker, walked.back().second);
      keyMarker = page->NextKeyMarker;
      idMarker = page->NextUploadIDMarker;
    }
    EXPECT_EQ(walked, all) << limit;
  }
  // A key marker alone starts after every upload of that key.
  auto afterA = gw_->ListMultipartUploads(ctx_, b, "", "a", "", "", 1000);
  ASSERT_TRUE(afterA);
  ASSERT_EQ(afterA->Uploads.size(), 2u);
  EXPECT_EQ(afterA->Uploads[0].Object, "b");
  EXPECT_FALSE(afterA->IsTruncated);
  auto underC = gw_->ListMultipartUploads(ctx_, b, "c/", "a", "", "", 1000);
  ASSERT_TRUE(underC);
  ASSERT_EQ(underC->Uploads.size(), 1u);
  EXPECT_EQ(underC->Uploads[0].Object, "c/d");
}

}  // namespace
}  // namespace vorerero::cmd::gcs
