// The Cloud Storage gateway against the fake: objects of every size class,
// metadata, ranges, copies, deletes and the access-log hooks.
#include <gtest/gtest.h>

#include <mutex>

#include "cmd/errors/object_api_errors.h"
#include "cmd/gateway/gcs/testing/fake_gcs.h"
#include "cmd/gateway/testing/upload_data.h"
#include "cmd/get_object_reader.h"
#include "cmd/httprange.h"
#include "pkg/base/crc32c.h"
#include "pkg/base/encoding.h"
#include "pkg/reqtrace/reqtrace.h"

namespace vorerero::cmd::gcs {
namespace {

using gateway::testing::NewUpload;
using gateway::testing::PatternMD5;
using gateway::testing::PatternReader;
using testing::FakeGCSSuite;

constexpr int64_t kMiB = int64_t{1024} * 1024;

// True when errors::As finds a T in e, so the tests tell failures apart by type rather than by
// message text.
template <class T>
bool isA(const Error& e) {
  return errors::As<T>(e) != nullptr;
}

// Reads r to its end through the hasher, so a read that fails midway is reported as such and not
// just as a wrong digest. The caller still has to close r.
std::string md5Of(io::Reader& r) {
  digest::Hasher h(digest::Algorithm::kMD5);
  auto n = io::Copy(h, r);
  EXPECT_TRUE(n) << n.error().Message();
  return encoding::HexEncode(h.Sum());
}

// Recomputes the expected CRC32C from a fresh pattern of the same size and seed, extending the
// running value 1 MiB at a time. With n = 0 the loop ends at once and the result is 0, so an empty
// object's ETag is "0-1".
uint32_t patternCRC(int64_t n, uint8_t seed) {
  PatternReader r(n, seed);
  std::string buf(1 << 20, '\0');
  uint32_t crc = 0;
  for (;;) {
    auto got = r.Read(buf);
    if (!got || *got == 0) break;
    crc = crc32c::Extend(crc, std::string_view(buf.data(), *got));
  }
  return crc;
}

using GCSObjectTest = FakeGCSSuite;

TEST_F(GCSObjectTest, SizesRequestKindsAndDecimalCRCETags) {
  const std::string b = NewBucket();
  struct Case {
    // size is what the reader yields and declared is the length the gateway is told. The pair at 8
    // MiB - 1 and 8 MiB pins the boundary between one request and a resumable session.
    int64_t size, declared;
    const char* kind;  // the fake's counter the upload moves
  };
  const Case cases[] = {
      {0, 0, "uploads_multipart"},
      {8 * kMiB - 1, 8 * kMiB - 1, "uploads_multipart"},
      {8 * kMiB, 8 * kMiB, "uploads_resumable"},
      {100 * kMiB, 100 * kMiB, "uploads_resumable"},
      {9 * kMiB + 3, -1, "uploads_multipart"},  // unknown size: one chunked request
  };
  // A new seed per case gives the non-empty objects different bytes, so reading back another
  // case's object would fail the MD5 check.
  uint8_t seed = 1;
  for (const Case& c : cases) {
    const std::string name = "size-" + std::to_string(c.size);
    // The counters add up over uploads, so the check is for a rise of one from this value.
    const int before = fake_->Stats()[c.kind];
    auto u = NewUpload(c.size, seed, c.declared);
    auto oi = gw_->PutObject(ctx_, b, name, *u.reader, {});
    ASSERT_TRUE(oi) << c.size << ": " << oi.error().Message();
    EXPECT_EQ(fake_->Stats()[c.kind], before + 1) << c.size;
    EXPECT_EQ(oi->Size, c.size);
    EXPECT_EQ(oi->ETag, std::to_string(patternCRC(c.size, seed)) + "-1") << c.size;
    auto r = gw_->GetObjectNInfo(ctx_, b, name, nullptr, {}, noLock, {});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(md5Of(**r), PatternMD5(c.size, seed)) << c.size;
    (void)(*r)->Close();
    ++seed;
  }
  // 8 MiB in one chunk, 100 MiB in 13.
  EXPECT_GE(fake_->Stats()["chunks"], 14);
}

TEST_F(GCSObjectTest, MetadataBothWays) {
  const std::string b = NewBucket();
  auto u = NewUpload(std::string("hello"), 5);
  ObjectOptions opts;
  opts.UserDefined = {{"X-Amz-Meta-Color", "red"},
                      {"Content-Type", "text/plain"},
                      {"Content-Language", "en"},
                      {"Expires", "Wed, 21 Oct 2026 07:28:00 GMT"}};
  auto put = gw_->PutObject(ctx_, b, "m", *u.reader, opts);
  ASSERT_TRUE(put) << put.error().Message();
  // Asks the service again instead of using the result of the put, so the values checked below are
  // those that were stored.
  auto oi = gw_->GetObjectInfo(ctx_, b, "m", {});
  ASSERT_TRUE(oi);
  EXPECT_EQ(oi->ContentType, "text/plain");
  EXPECT_EQ(oi->UserDefined.at("X-Amz-Meta-Color"), "red");
  EXPECT_EQ(oi->UserDefined.at("Content-Language"), "en");
  // Expires is not one the service keeps for an upload.
  EXPECT_EQ(oi->UserDefined.count("Expires"), 0u);
  EXPECT_EQ(oi->ETag, std::to_string(crc32c::Value("hello")) + "-1");
  // One lookup misses the object and the other the bucket; the gateway has to report the two as
  // different types.
  EXPECT_TRUE(isA<ObjectNotFound>(gw_->GetObjectInfo(ctx_, b, "missing", {}).error()));
  EXPECT_TRUE(isA<BucketNotFound>(gw_->GetObjectInfo(ctx_, "missing-bucket", "m", {}).error()));
}

TEST_F(GCSObjectTest, RangesAndReadsClosedEarly) {
  const std::string b = NewBucket();
  auto u = NewUpload(std::string("0123456789"), 10);
  ASSERT_TRUE(gw_->PutObject(ctx_, b, "r", *u.reader, {}));
  struct Case {
    int64_t start, end;  // end < 0: suffix or open range as HTTPRangeSpec reads it
    std::string want;
  };
  // Both ends are inclusive: 2 to 4 gives three bytes. An end of -1 without IsSuffixLength runs to
  // the end of the object, and an end of 20 is cut back to the last byte, 9.
  const Case cases[] = {{2, 4, "234"}, {7, -1, "789"}, {0, 0, "0"}, {9, 20, "9"}};
  for (const Case& c : cases) {
    HTTPRangeSpec rs{.IsSuffixLength = false, .Start = c.start, .End = c.end};
    auto r = gw_->GetObjectNInfo(ctx_, b, "r", &rs, {}, noLock, {});
    ASSERT_TRUE(r) << c.start;
    // A failed read becomes "?", which matches no case, so it shows up as a mismatch.
    EXPECT_EQ(io::ReadAll(**r).value_or("?"), c.want) << c.start << "-" << c.end;
    (void)(*r)->Close();
  }
  io::StringWriter w;
  // GetObject takes an offset and a length, unlike the inclusive ends above: 3 and 2 select the
  // bytes at 3 and 4. The call returns an Error, so false means success.
  ASSERT_FALSE(gw_->GetObject(ctx_, b, "r", 3, 2, w, "", {}));
  EXPECT_EQ(w.str(), "34");
  EXPECT_TRUE(isA<ObjectNotFound>(gw_->GetObject(ctx_, b, "missing", 0, 0, w, "", {})));
  EXPECT_TRUE(isA<BucketNotFound>(gw_->GetObject(ctx_, "missing-bucket", "r", 0, 0, w, "", {})));

  // A reader closed after a few bytes of a large object ends its read.
  auto big = NewUpload(20 * kMiB, 9, 20 * kMiB);
  ASSERT_TRUE(gw_->PutObject(ctx_, b, "big", *big.reader, {}));
  // Each round leaves nearly all of the 20 MiB unread. Close must still report no error, and the
  // lookup after the loop shows that the gateway goes on answering.
  for (int i = 0; i < 3; ++i) {
    auto r = gw_->GetObjectNInfo(ctx_, b, "big", nullptr, {}, noLock, {});
    ASSERT_TRUE(r);
    std::string head(100, '\0');
    ASSERT_TRUE((*r)->Read(head));
    EXPECT_FALSE((*r)->Close());
  }
  EXPECT_TRUE(gw_->GetObjectInfo(ctx_, b, "big", {}));
}

TEST_F(GCSObjectTest, CopiesAndDeletes) {
  const std::string b = NewBucket();
  const std::string other = NewBucket();
  auto u = NewUpload(std::string("copy me"), 7);
  ASSERT_TRUE(gw_->PutObject(ctx_, b, "src", *u.reader, {}));
  auto src = gw_->GetObjectInfo(ctx_, b, "src", {});
  ASSERT_TRUE(src);
  // The ObjectInfo passed to CopyObject supplies the metadata of the destination, so an entry
  // added here has to turn up on the copy.
  src->UserDefined["X-Amz-Meta-Copied"] = "yes";
  auto copied = gw_->CopyObject(ctx_, b, "src", other, "dst", *src, {}, {});
  ASSERT_TRUE(copied) << copied.error().Message();
  // The ETag is built from the CRC32C of the content, so changed metadata leaves it as it was.
  EXPECT_EQ(copied->ETag, src->ETag);
  EXPECT_EQ(copied->UserDefined.at("X-Amz-Meta-Copied"), "yes");
  io::StringWriter w;
  // Offset 0 with length 0 asks for the whole object, not for nothing.
  ASSERT_FALSE(gw_->GetObject(ctx_, other, "dst", 0, 0, w, "", {}));
  EXPECT_EQ(w.str(), "copy me");

  ObjectOptions failing;
  // Returning true means the precondition did not hold and the copy must stop. It is passed in the
  // source options.
  failing.CheckCopyPrecondFn = [](const ObjectInfo&, const std::string&) { return true; };
  EXPECT_TRUE(isA<PreConditionFailed>(gw_->CopyObject(ctx_, b, "src", other, "d2", *src, failing, {}).error()));

  ASSERT_TRUE(gw_->DeleteObject(ctx_, b, "src", {}));
  EXPECT_TRUE(isA<ObjectNotFound>(gw_->GetObjectInfo(ctx_, b, "src", {}).error()));
  // A second delete is an error, not a silent success.
  EXPECT_TRUE(isA<ObjectNotFound>(gw_->DeleteObject(ctx_, b, "src", {}).error()));
}

// A stored CRC32C other than the one sent fails the put and removes what
// it wrote, in one request and in a resumable session; a writer whose
// object replaced it in the meantime keeps its object.
TEST_F(GCSObjectTest, CRCMismatchDeletesOnlyTheGenerationWritten) {
  const std::string b = NewBucket();
  struct Case {
    int64_t size;
    bool rival;
  };
  // Five bytes go up in one request and 8 MiB in a resumable session; each path runs with and
  // without a rival write.
  const Case cases[] = {{5, false}, {5, true}, {8 * kMiB, false}, {8 * kMiB, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " rival " << c.rival);
    // Each case has its own name, so an object left by one case cannot decide the outcome of
    // another.
    const std::string name = "crc-" + std::to_string(c.size) + (c.rival ? "-rival" : "");
    fake_->SetFaults({{{"tamper", true}, {"object", name}, {"rival", c.rival}}});
    auto u = NewUpload(c.size, 3, c.size);
    auto put = gw_->PutObject(ctx_, b, name, *u.reader, {});
    // The faults are cleared before the lookup, so what it finds is the state the failed put left
    // behind.
    fake_->SetFaults(nlohmann::json::array());
    ASSERT_FALSE(put);
    EXPECT_NE(put.error().Message().find("CRC32C"), std::string::npos) << put.error().Message();
    auto left = gw_->GetObjectInfo(ctx_, b, name, {});
    if (c.rival) {
      ASSERT_TRUE(left) << left.error().Message();
      EXPECT_EQ(left->Size, c.size);
    } else {
      EXPECT_TRUE(isA<ObjectNotFound>(left.error()));
    }
  }
}

// The chunks of a resumable upload carry the access token: a session the
// reply puts on another host is refused before any chunk is sent there.
TEST_F(GCSObjectTest, AResumableSessionOnAnotherHostIsRefused) {
  const std::string b = NewBucket();
  // The default of 0 covers a fake that has not counted a chunk yet.
  const int64_t chunks = fake_->Stats().value("chunks", int64_t{0});
  fake_->SetFaults({{{"session_host", "localhost:" + std::to_string(fake_->Port())}}});
  auto u = NewUpload(8 * kMiB, 5, 8 * kMiB);
  auto put = gw_->PutObject(ctx_, b, "elsewhere", *u.reader, {});
  fake_->SetFaults(nlohmann::json::array());
  ASSERT_FALSE(put);
  EXPECT_NE(put.error().Message().find("another host"), std::string::npos) << put.error().Message();
  EXPECT_EQ(fake_->Stats().value("chunks", int64_t{0}), chunks);
}

TEST_F(GCSObjectTest, AccessLogHooksGetTheTraceIDAndNon2xxAsErrors) {
  struct seen {
    std::mutex mu;
    std::vector<std::string> requests, errors, urls;
  };
  // The hooks hold copies of this pointer, so the record lives as long as any callback that writes
  // to it.
  auto log = std::make_shared<seen>();
  RequestLogHooks hooks{
      .OnRequest = [log](const std::string& id) -> s3client::RequestInitiatedCallback {
        return [log, id](const s3client::http::Request& r) {
          std::lock_guard lock(log->mu);
          log->requests.push_back(id + " " + r.Method);
          log->urls.push_back(r.Url.String());
          for (const auto& [k, v] : r.Headers) EXPECT_NE(k, "Authorization-Leak");
        };
      },
      .OnResponse = [log](const std::string&) -> s3client::RequestCompletedCallback {
        return [log](const s3client::http::Request&, const s3client::http::Response&, auto, const Error& err) {
          std::lock_guard lock(log->mu);
          log->errors.push_back(err ? err.Message() : "");
        };
      },
  };
  auto gw = fake_->NewGateway(false, hooks);
  ASSERT_TRUE(gw);
  const std::string b = NewBucket();
  // loggingTransport looks the trace id up under this key and hands it to both hooks.
  Context traced = Context::WithValue(ctx_, reqtrace::RequestIDKey, std::string("trace-1"));
  EXPECT_TRUE(isA<ObjectNotFound>(gw->GetObjectInfo(traced, b, "missing", {}).error()));
  std::lock_guard lock(log->mu);
  ASSERT_FALSE(log->requests.empty());
  EXPECT_EQ(log->requests.front(), "trace-1 GET");
  ASSERT_FALSE(log->errors.empty());
  EXPECT_NE(log->errors.front().find("GET request at URL: http://127.0.0.1:"), std::string::npos);
  EXPECT_TRUE(log->errors.front().ends_with("resulted in: 404")) << log->errors.front();

  // A resumable session's URL is a write grant: the log never sees its id,
  // neither in the URL of a request nor in the error of a failed chunk.
  log->mu.unlock();
  // Fails just one PUT, the chunk; the request that opens the session goes through. The put is
  // expected to fail on that single 503.
  fake_->SetFaults({{{"method", "PUT"}, {"path", "/upload/"}, {"status", 503}, {"times", 1}}});
  auto u = NewUpload(8 * kMiB, 4, 8 * kMiB);
  EXPECT_FALSE(gw->PutObject(traced, b, "resumable", *u.reader, {}));
  fake_->SetFaults(nlohmann::json::array());
  // The callbacks take mu, so the put above had to run without it. The guard unlocks mu when the
  // test ends, so it must be held again by then; that is why the steps in between use EXPECT,
  // which does not return early as ASSERT would.
  log->mu.lock();
  int sessions = 0;
  for (const std::vector<std::string>* texts : {&log->urls, &log->errors}) {
    for (const std::string& t : *texts) {
      const size_t at = t.find("upload_id=");
      if (at == std::string::npos) continue;
      ++sessions;
      // 22 is the 10 characters of "upload_id=" plus the 12 of "**REDACTED**".
      EXPECT_EQ(t.substr(at, 22), "upload_id=**REDACTED**") << t;
    }
  }
  EXPECT_EQ(sessions, 2);  // the failed chunk's request and its error
}

}  // namespace
}  // namespace vorerero::cmd::gcs
