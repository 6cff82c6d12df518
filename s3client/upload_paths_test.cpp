// The library's uploads against a recording fake S3: the exact part
// requests of each path, the completion list, the abort after every
// failure, the single-PUT fallback of a refused multipart upload and the
// parallel path's shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "s3client/client.h"
#include "s3client/testing/fixture_client.h"
#include "s3client/testing/fixture_server.h"
#include "s3client/testing/pattern_stream.h"
#include "s3client/upload_file.h"
#include "s3client/upload_sizing.h"
#include "s3client/utils.h"

namespace s3client {
namespace {

using testing::FixtureReply;
using testing::FixtureRequest;
using testing::FixtureServer;
using testing::PatternByte;
using testing::PatternStream;
using vorerero::Context;
namespace io = vorerero::io;

constexpr int64_t kMiB = int64_t{1} << 20;
// 5 MiB, the smallest size S3 accepts for a part that is not the last. It appears as 5242880 in
// the request summaries.
constexpr int64_t kPart = 5 * kMiB;

// Gives the n bytes that the pattern sources hold from offset from on, so the body of part 2 must
// equal pattern(kPart, kPart).
std::string pattern(int64_t from, int64_t n) {
  std::string s(static_cast<size_t>(n), '\0');
  for (int64_t i = 0; i < n; ++i) s[static_cast<size_t>(i)] = PatternByte(from + i);
  return s;
}

// The same stream, seekable.
class seekableStream final : public PatternStream, public Seeker {
 public:
  using PatternStream::PatternStream;
  Result<int64_t> Seek(int64_t offset, int whence) override {
    pos_ = (whence == 0 ? 0 : whence == 1 ? pos_ : n_) + offset;
    return pos_;
  }
};

// Pattern bytes by positioned reads (and a stream position that only Seek
// moves). onRead runs before each positioned read.
class patternSource final : public io::Reader, public io::ReaderAt, public Seeker {
 public:
  explicit patternSource(int64_t n) : n_(n) {}
  // Goes through ReadAt, so onRead and the reads counter see stream reads too. Only a successful
  // read moves pos_.
  Result<size_t> Read(std::span<char> buf) override {
    auto k = ReadAt(buf, pos_);
    if (k) pos_ += static_cast<int64_t>(*k);
    return k;
  }
  // Changes no state besides the atomic counter, so several workers may call it at once. Near the
  // end it gives fewer bytes than asked for: with n_ = 10 and off = 8, a buffer of 5 gets 2. From
  // n_ on it gives 0.
  Result<size_t> ReadAt(std::span<char> buf, int64_t off) override {
    if (onRead) onRead(off);
    if (off >= n_) return size_t{0};
    const size_t k = static_cast<size_t>(std::min<int64_t>(n_ - off, static_cast<int64_t>(buf.size())));
    for (size_t i = 0; i < k; ++i) buf[i] = PatternByte(off + static_cast<int64_t>(i));
    reads.fetch_add(1);
    return k;
  }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    pos_ = (whence == 0 ? 0 : whence == 1 ? pos_ : n_) + offset;
    return pos_;
  }
  // Has to be set before the upload starts and must itself stand calls from several threads, since
  // the workers call it without a lock.
  std::function<void(int64_t)> onRead;
  std::atomic<int> reads{0};

 private:
  int64_t n_;
  int64_t pos_ = 0;
};

// A progress sink that counts the bytes it is given and notes a read that
// began while another was still running.
class progressCount final : public io::Reader {
 public:
  Result<size_t> Read(std::span<char> buf) override {
    // fetch_add returns the number of reads already inside, so a value other than 0 means an
    // overlap. total is a plain integer and counts right only while the calls take turns, which is
    // what overlapped reports on.
    if (inside_.fetch_add(1) != 0) overlapped = true;
    total += static_cast<int64_t>(buf.size());
    inside_.fetch_sub(1);
    return buf.size();
  }
  int64_t total = 0;
  std::atomic<bool> overlapped{false};

 private:
  std::atomic<int> inside_{0};
};

// What the fake S3 refuses: the start, one part, or the completion.
struct faults {
  std::optional<FixtureReply> initiate;
  int64_t failPart = 0;
  FixtureReply partReply;
  std::optional<FixtureReply> complete;
};

// The message is a parameter because the fallback to a single PUT depends on the text as well as
// the code.
FixtureReply accessDenied(const std::string& message = "Access Denied.") {
  return {.Status = 403, .Body = "<Error><Code>AccessDenied</Code><Message>" + message + "</Message></Error>"};
}

// A plain substring search over the whole target: "uploads" does not match "uploadId=", which
// keeps the start and the completion apart, both being POST.
bool hasQuery(const FixtureRequest& r, const std::string& key) { return r.Target.find(key) != std::string::npos; }

// A recording fake S3 for uploads; answers parts with quoted ETags.
FixtureServer::Handler fakeS3(const faults& f) {
  // Holds f by reference, so each test declares its faults before the server and they outlive it.
  // The branch order matters: a part is also a PUT, and the general PUT answer must come after it.
  return [&f](const FixtureRequest& r) -> FixtureReply {
    if (r.Method == "POST" && hasQuery(r, "uploads")) {
      if (f.initiate) return *f.initiate;
      return {.Body =
                  "<InitiateMultipartUploadResult><Bucket>bkt</Bucket><Key>obj</Key><UploadId>up1</UploadId>"
                  "</InitiateMultipartUploadResult>"};
    }
    if (r.Method == "PUT" && hasQuery(r, "partNumber=")) {
      // The 11 is the length of "partNumber=". stoll stops at the first character that is no
      // digit, so the rest of the query is ignored.
      const std::string n = r.Target.substr(r.Target.find("partNumber=") + 11);
      const int64_t number = std::stoll(n);
      if (number == f.failPart) return f.partReply;
      return {.Headers = {{"ETag", "\"etag-" + std::to_string(number) + "\""}}};
    }
    if (r.Method == "POST" && hasQuery(r, "uploadId=")) {
      if (f.complete) return *f.complete;
      return {.Body =
                  "<CompleteMultipartUploadResult><Bucket>bkt</Bucket><Key>obj</Key><ETag>\"done-2\"</ETag>"
                  "</CompleteMultipartUploadResult>"};
    }
    if (r.Method == "DELETE") return {.Status = 204};
    if (r.Method == "PUT") return {.Headers = {{"ETag", "\"single\""}}};
    return {.Status = 400};
  };
}

Client newClient(const FixtureServer& server) { return testing::NewFixtureClient(server); }

std::string header(const FixtureRequest& r, const std::string& name) { return testing::RequestHeader(r, name); }

std::string md5Base64(std::string_view data) {
  return vorerero::encoding::Base64Encode(vorerero::digest::Sum(vorerero::digest::Algorithm::kMD5, data));
}

// The requests in order, as "METHOD what": "start", "part N <size>",
// "complete", "abort", "put <size>".
std::vector<std::string> summary(const FixtureServer& s) {
  std::vector<std::string> out;
  for (const auto& r : s.Seen()) {
    if (r.Method == "POST" && hasQuery(r, "uploads")) {
      out.push_back("start");
    } else if (r.Method == "PUT" && hasQuery(r, "partNumber=")) {
      // Keeps one digit of the part number, which is enough while the tests stay below ten parts.
      out.push_back("part " + r.Target.substr(r.Target.find("partNumber=") + 11, 1) + " " +
                    std::to_string(r.Body.size()));
    } else if (r.Method == "POST") {
      out.push_back("complete");
    } else if (r.Method == "DELETE") {
      out.push_back("abort");
    } else {
      out.push_back("put " + std::to_string(r.Body.size()));
    }
  }
  return out;
}

// The closing & keeps part 1 from matching part 10. The pointer refers into the caller's vector,
// so tests keep the result of Seen() in a local; passing a temporary would leave it dangling. Null
// means that no such part was sent.
const FixtureRequest* partRequest(const std::vector<FixtureRequest>& seen, int n) {
  for (const auto& r : seen) {
    if (r.Method == "PUT" && r.Target.find("partNumber=" + std::to_string(n) + "&") != std::string::npos) return &r;
  }
  return nullptr;
}

// Finds the first POST that is not the start, which leaves the completion; null when there was
// none. The pointer lives as long as seen.
const FixtureRequest* completion(const std::vector<FixtureRequest>& seen) {
  for (const auto& r : seen) {
    if (r.Method == "POST" && !hasQuery(r, "uploads")) return &r;
  }
  return nullptr;
}

TEST(UploadPaths, KnownSizeStreamSendsExactPartsAndCompletesInOrder) {
  faults f;
  FixtureServer s(fakeS3(f));
  Client c = newClient(s);
  PatternStream src(2 * kPart + kMiB + 100);  // longer than declared: only the declared bytes go
  // The declared 11 MiB split into 5 + 5 + 1, so three parts are expected and the last holds
  // 1048576 bytes.
  auto info = c.PutObject(Context::Background(), "bkt", "obj", src, 2 * kPart + kMiB, {.PartSize = kPart});
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Size, 2 * kPart + kMiB);
  EXPECT_EQ(info->ETag, "done-2");
  EXPECT_EQ(summary(s),
            (std::vector<std::string>{"start", "part 1 5242880", "part 2 5242880", "part 3 1048576", "complete"}));
  const auto seen = s.Seen();
  EXPECT_EQ(partRequest(seen, 2)->Body, pattern(kPart, kPart));
  EXPECT_EQ(header(*partRequest(seen, 1), "content-md5"), "<none>");
  // The server's ETag headers carry quotes, "etag-1" for part 1, but the completion lists them
  // without.
  EXPECT_EQ(
      completion(seen)->Body,
      "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Part xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><PartNumber>1</PartNumber><ETag>etag-1</ETag></Part>"
      "<Part xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><PartNumber>2</PartNumber><ETag>etag-2</ETag></Part>"
      "<Part xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><PartNumber>3</PartNumber><ETag>etag-3</ETag></Part>"
      "</CompleteMultipartUpload>");
  // The 100 surplus bytes must still be in the source: the client may not read ahead of the
  // declared size.
  EXPECT_EQ(src.Position(), 2 * kPart + kMiB);
}

TEST(UploadPaths, SendContentMd5HashesExactlyEachPartsBytes) {
  faults f;
  FixtureServer s(fakeS3(f));
  Client c = newClient(s);
  PatternStream src(2 * kPart + 7);
  auto info =
      c.PutObject(Context::Background(), "bkt", "obj", src, 2 * kPart + 7, {.PartSize = kPart, .SendContentMd5 = true});
  ASSERT_TRUE(info) << info.error().Message();
  const auto seen = s.Seen();
  // Part 3 has just 7 bytes. A hash over a whole part buffer, or over what an earlier part left in
  // it, would differ here.
  for (int n = 1; n <= 3; ++n) {
    const FixtureRequest* p = partRequest(seen, n);
    ASSERT_NE(p, nullptr) << n;
    EXPECT_EQ(header(*p, "content-md5"), md5Base64(p->Body)) << n;
  }
  EXPECT_EQ(partRequest(seen, 3)->Body.size(), 7u);
}

TEST(UploadPaths, UnknownSizeStreamEndsWhereTheStreamEnds) {
  struct unknownCase {
    const char* what;
    int64_t bytes;
    std::vector<std::string> requests;
  };
  // An empty stream still sends one part, since S3 completes no upload without parts. A stream of
  // exactly two parts ends without an empty third one.
  const unknownCase cases[] = {
      {"empty stream: one empty part", 0, {"start", "part 1 0", "complete"}},
      {"two whole parts", 2 * kPart, {"start", "part 1 5242880", "part 2 5242880", "complete"}},
      {"ends inside part 3", 2 * kPart + 9, {"start", "part 1 5242880", "part 2 5242880", "part 3 9", "complete"}},
  };
  for (const auto& tc : cases) {
    faults f;
    FixtureServer s(fakeS3(f));
    Client c = newClient(s);
    PatternStream src(tc.bytes);
    auto info = c.PutObject(Context::Background(), "bkt", "obj", src, -1, {.PartSize = kPart});
    ASSERT_TRUE(info) << tc.what << ": " << info.error().Message();
    EXPECT_EQ(info->Size, tc.bytes) << tc.what;
    EXPECT_EQ(summary(s), tc.requests) << tc.what;
  }
}

TEST(UploadPaths, SignatureV2PathHashesPartsWhenAsked) {
  faults f;
  FixtureServer s(fakeS3(f));
  Client c = newClient(s);
  PatternStream src(kPart + 3);
  auto info = c.putObjectMultipart(Context::Background(), "bkt", "obj", src, kPart + 3,
                                   {.PartSize = kPart, .SendContentMd5 = true});
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(summary(s), (std::vector<std::string>{"start", "part 1 5242880", "part 2 3", "complete"}));
  const auto seen = s.Seen();
  EXPECT_EQ(header(*partRequest(seen, 2), "content-md5"), md5Base64(pattern(kPart, 3)));
}

// Part 1 is answered only after part 3 arrived, so the results come back
// out of order; the completion list is still ascending.
TEST(UploadPaths, ParallelPathReadsSectionsAndSortsTheCompletion) {
  faults f;
  std::mutex mu;
  std::condition_variable cv;
  bool thirdSeen = false;
  auto inner = fakeS3(f);
  FixtureServer s([&](const FixtureRequest& r) {
    if (r.Target.find("partNumber=3&") != std::string::npos) {
      std::lock_guard lock(mu);
      thirdSeen = true;
      cv.notify_all();
    }
    // Holds back the answer to part 1 until part 3 has arrived. The wait ends after 20 seconds in
    // any case, so a client that sends its parts one by one is slowed down, not hung.
    if (r.Target.find("partNumber=1&") != std::string::npos) {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return thirdSeen; });
    }
    return inner(r);
  });
  Client c = newClient(s);
  patternSource src(2 * kPart + 11);
  ASSERT_TRUE(src.Seek(100, 0));  // offsets still count from 0
  progressCount progress;
  // At least two threads are needed: one waits for the answer to part 1 while another goes on to
  // part 3.
  auto info = c.PutObject(Context::Background(), "bkt", "obj", src, 2 * kPart + 11,
                          {.Progress = &progress, .NumThreads = 3, .PartSize = kPart});
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(progress.total, 2 * kPart + 11);
  EXPECT_FALSE(progress.overlapped.load());
  const auto seen = s.Seen();
  EXPECT_EQ(partRequest(seen, 1)->Body, pattern(0, kPart));
  EXPECT_EQ(partRequest(seen, 3)->Body, pattern(2 * kPart, 11));
  const std::string body = completion(seen)->Body;
  EXPECT_LT(body.find("etag-1"), body.find("etag-2"));
  EXPECT_LT(body.find("etag-2"), body.find("etag-3"));
  EXPECT_EQ(summary(s).back(), "complete");
}

TEST(UploadPaths, ParallelPathWithOneThreadGoesInOrder) {
  faults f;
  FixtureServer s(fakeS3(f));
  Client c = newClient(s);
  patternSource src(2 * kPart + 1);
  // A single worker takes the parts in turn, so the full request sequence can be compared; with
  // more workers the parts may arrive in another order.
  auto info =
      c.PutObject(Context::Background(), "bkt", "obj", src, 2 * kPart + 1, {.NumThreads = 1, .PartSize = kPart});
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(summary(s),
            (std::vector<std::string>{"start", "part 1 5242880", "part 2 5242880", "part 3 1", "complete"}));
}

// Every failure after the start aborts the upload, on every path.
TEST(UploadPaths, EveryFailureAfterTheStartAborts) {
  struct failure {
    const char* what;
    bool positioned;
    int64_t streamBytes;  // of the declared 2 parts + 1 MiB
    int64_t failAt;       // the source fails after this many bytes
    int64_t failPart;
    bool failComplete;
    std::string code;  // of the error returned; "" for the source's own
    bool unknownSize = false;
  };
  const int64_t size = 2 * kPart + kMiB;
  // The value kPart + 5 puts the break 5 bytes into part 2, so the upload has begun and has
  // something to abort when the source ends or fails. The client must then report UnexpectedEOF
  // for a source that merely ends early, and the source's own error for one that breaks.
  const failure cases[] = {
      {"a part refused", false, size, -1, 2, false, "InternalError"},
      {"a part refused, parallel", true, size, -1, 2, false, "InternalError"},
      {"a short stream", false, kPart + 5, -1, 0, false, "UnexpectedEOF"},
      {"a short source, parallel", true, kPart + 5, -1, 0, false, "UnexpectedEOF"},
      {"a source that breaks", false, size, kPart + 5, 0, false, ""},
      {"the completion refused", false, size, -1, 0, true, "InternalError"},
      {"the completion refused, parallel", true, size, -1, 0, true, "InternalError"},
      {"a part refused, unknown size", false, size, -1, 2, false, "InternalError", true},
      {"a source that breaks, unknown size", false, size, kPart + 5, 0, false, "", true},
      {"the completion refused, unknown size", false, size, -1, 0, true, "InternalError", true},
  };
  for (const auto& tc : cases) {
    faults f;
    f.failPart = tc.failPart;
    f.partReply = {.Status = 500, .Body = "<Error><Code>InternalError</Code><Message>no</Message></Error>"};
    if (tc.failComplete) f.complete = f.partReply;
    FixtureServer s(fakeS3(f));
    Client c = newClient(s);
    PatternStream stream(tc.streamBytes, tc.failAt);
    patternSource positioned(tc.streamBytes);
    // The type of the source picks the path: patternSource offers positioned reads and goes
    // through the parallel one, PatternStream is read in sequence.
    io::Reader& src = tc.positioned ? static_cast<io::Reader&>(positioned) : stream;
    auto info = c.PutObject(Context::Background(), "bkt", "obj", src, tc.unknownSize ? -1 : size, {.PartSize = kPart});
    ASSERT_FALSE(info) << tc.what;
    if (tc.code.empty()) {
      EXPECT_NE(info.error().Message().find("source broke"), std::string::npos) << tc.what;
    } else {
      EXPECT_EQ(ToErrorResponse(info.error()).Code, tc.code) << tc.what << ": " << info.error().Message();
    }
    const auto requests = summary(s);
    EXPECT_EQ(requests.back(), "abort") << tc.what;
    // A completion after a failed part would store a damaged object, so one may appear only where
    // the completion itself is what the server refuses.
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "complete"), tc.failComplete ? 1 : 0) << tc.what;
  }
}

TEST(UploadPaths, RefusedMultipartFallsBackToOnePutOnlyWithUntouchedBytes) {
  struct fallback {
    const char* what;
    int source;  // 0 stream, 1 seekable stream, 2 positioned reads
    bool refuseStart;
    std::string message;
    bool singlePut;
  };
  // A single PUT needs all bytes from the first one on. A refusal at the start leaves the source
  // untouched, so even a plain stream will do; after part 1 has gone out, the source has to be
  // able to go back. The last row shows that the error text must match, not the code alone.
  const fallback cases[] = {
      {"refused at the start, stream", 0, true, "Access Denied.", true},
      {"refused at the start, positioned", 2, true, "Access Denied.", true},
      {"refused after a part, stream", 0, false, "Access Denied.", false},
      {"refused after a part, seekable stream", 1, false, "Access Denied.", true},
      {"refused after a part, positioned", 2, false, "Access Denied.", true},
      {"AccessDenied with another message", 0, true, "Forbidden here", false},
  };
  const int64_t size = 2 * kPart + 3;
  for (const auto& tc : cases) {
    faults f;
    if (tc.refuseStart) {
      f.initiate = accessDenied(tc.message);
    } else {
      f.failPart = 2;
      f.partReply = accessDenied(tc.message);
    }
    FixtureServer s(fakeS3(f));
    Client c = newClient(s);
    PatternStream stream(size);
    seekableStream seekable(size);
    patternSource positioned(size);
    io::Reader* src = tc.source == 0   ? static_cast<io::Reader*>(&stream)
                      : tc.source == 1 ? static_cast<io::Reader*>(&seekable)
                                       : static_cast<io::Reader*>(&positioned);
    // With one thread part 1 is finished before part 2 is refused, so bytes have been used up in
    // every row that fails at a part.
    auto info = c.PutObject(Context::Background(), "bkt", "obj", *src, size, {.NumThreads = 1, .PartSize = kPart});
    const auto seen = s.Seen();
    if (tc.singlePut) {
      ASSERT_TRUE(info) << tc.what << ": " << info.error().Message();
      EXPECT_EQ(info->ETag, "single") << tc.what;
      EXPECT_EQ(seen.back().Method, "PUT") << tc.what;
      EXPECT_EQ(seen.back().Body, pattern(0, size)) << tc.what;
    } else {
      ASSERT_FALSE(info) << tc.what;
      EXPECT_EQ(ToErrorResponse(info.error()).Code, "AccessDenied") << tc.what;
      EXPECT_NE(summary(s).back().substr(0, 3), "put") << tc.what;
    }
    if (!tc.refuseStart) {
      const auto requests = summary(s);
      // Searched for rather than expected last, because the single PUT may follow the abort.
      EXPECT_NE(std::find(requests.begin(), requests.end(), "abort"), requests.end()) << tc.what;
    }
  }
}

TEST(UploadPaths, RefusedMultipartOverFiveGiBIsTooLarge) {
  faults f;
  f.initiate = accessDenied();
  FixtureServer s(fakeS3(f));
  Client c = newClient(s);
  PatternStream src(int64_t{6} << 30);  // lazy: nothing is read
  // The refused start would lead to a single PUT, but 6 GiB is above its 5 GiB limit. The caller
  // therefore gets EntityTooLarge in place of AccessDenied.
  auto info = c.PutObject(Context::Background(), "bkt", "obj", src, int64_t{6} << 30, {});
  ASSERT_FALSE(info);
  ErrorResponse r = ToErrorResponse(info.error());
  EXPECT_EQ(r.Code, "EntityTooLarge");
  EXPECT_EQ(r.Message,
            "Your proposed upload size \u20186442450944\u2019 exceeds the maximum allowed object size "
            "\u20185368709120\u2019 for single PUT operation.");
  EXPECT_EQ(summary(s), std::vector<std::string>{"start"});
}

TEST(UploadPaths, SingleBufferedPutOverFiveGiBIsRefusedBeforeAnything) {
  faults f;
  FixtureServer s(fakeS3(f));
  Client c = newClient(s);
  PatternStream src(int64_t{6} << 30);
  // Hashing for the MD5 header means going through the body before it is sent, so the size check
  // has to come ahead of that: the source is not moved and no request is made.
  auto info = c.PutObject(Context::Background(), "bkt", "obj", src, int64_t{6} << 30,
                          {.SendContentMd5 = true, .DisableMultipart = true});
  ASSERT_FALSE(info);
  EXPECT_EQ(ToErrorResponse(info.error()).Code, "EntityTooLarge");
  EXPECT_EQ(src.Position(), 0);
  EXPECT_EQ(s.Requests(), 0);
}

TEST(UploadPaths, SinglePut) {
  faults f;
  FixtureServer s(fakeS3(f));
  Client c = newClient(s);
  io::StringReader empty("");
  auto info = c.PutObject(Context::Background(), "bkt", "obj", empty, 0, {.SendContentMd5 = true});
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->ETag, "single");
  EXPECT_EQ(header(s.Seen().back(), "content-md5"), "1B2M2Y8AsgTpgAmY7PhCfg==");
  EXPECT_EQ(s.Seen().back().Body, "");

  // A positioned source is sent from where it stands.
  patternSource positioned(5000);
  ASSERT_TRUE(positioned.Seek(100, 0));
  // Sends bytes 100 to 1099. A single PUT starts at the stream position, unlike the parallel path,
  // whose offsets count from 0 whatever the position is.
  ASSERT_TRUE(c.PutObject(Context::Background(), "bkt", "obj", positioned, 1000, {}));
  EXPECT_EQ(s.Seen().back().Body, pattern(100, 1000));

  // A short stream fails instead of storing a short object.
  PatternStream shortStream(10);
  auto shortInfo = c.PutObject(Context::Background(), "bkt", "obj", shortStream, 20, {});
  ASSERT_FALSE(shortInfo);
  EXPECT_EQ(ToErrorResponse(shortInfo.error()).Code, "UnexpectedEOF") << shortInfo.error().Message();

  auto unknown = c.putObject(Context::Background(), "bkt", "obj", empty, -7, {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(ToErrorResponse(unknown.error()).Message,
            "Your proposed upload size \u2018-7\u2019 is below the minimum allowed object size \u20180B\u2019 for "
            "single PUT operation.");
}

TEST(UploadPaths, EntryRefusals) {
  faults f;
  FixtureServer s(fakeS3(f));
  Client c = newClient(s);
  io::StringReader empty("");
  auto noSize = c.PutObject(Context::Background(), "bkt", "obj", empty, -1, {.DisableMultipart = true});
  ASSERT_FALSE(noSize);
  EXPECT_EQ(noSize.error().Message(), "object size must be provided with disable multipart upload");
  // 5 << 40 is 5 TiB, the largest object accepted; one byte more is refused on the declared size
  // alone.
  auto tooLarge = c.PutObject(Context::Background(), "", "", empty, (int64_t{5} << 40) + 1, {});
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(ToErrorResponse(tooLarge.error()).Code, "EntityTooLarge");
  auto badMode = c.PutObject(Context::Background(), "bkt", "obj", empty, 0, {.Mode = "governance"});
  ASSERT_FALSE(badMode);
  EXPECT_EQ(ToErrorResponse(badMode.error()).Message, "governance unsupported retention mode");
  io::StringReader body("x");
  // The limit for one part is 5 GiB and is tested against the declared size; the body here has a
  // single byte.
  auto part =
      c.uploadPart(Context::Background(), "bkt", "obj", "up1", body, 1, "", "", (int64_t{5} << 30) + 1, nullptr);
  ASSERT_FALSE(part);
  EXPECT_EQ(ToErrorResponse(part.error()).Code, "EntityTooLarge");
  EXPECT_EQ(s.Requests(), 0);
}

// A cancelled upload returns only after its workers ended: nothing reads
// the caller's source afterwards, and the upload is still aborted.
TEST(UploadPaths, CancelledParallelUploadJoinsItsWorkersAndAborts) {
  faults f;
  FixtureServer s(fakeS3(f));
  Client c = newClient(s);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  patternSource src(6 * kPart);
  std::atomic<bool> returned{false};
  std::atomic<bool> lateRead{false};
  // Runs on the worker threads. The read at 2 * kPart is where part 3 begins, so the cancellation
  // comes from inside a worker while other parts may be in flight. A read that finds returned
  // already set would prove that a worker outlived the call.
  src.onRead = [&](int64_t off) {
    if (returned.load()) lateRead.store(true);
    if (off == 2 * kPart) cancel();
  };
  auto info = c.PutObject(ctx, "bkt", "obj", src, 6 * kPart, {.NumThreads = 2, .PartSize = kPart});
  returned.store(true);
  ASSERT_FALSE(info);
  EXPECT_FALSE(lateRead.load());
  // The abort arrives although ctx is cancelled by then, so it cannot depend on that context.
  EXPECT_EQ(summary(s).back(), "abort");
}

TEST(UploadPaths, FileUploadPicksTheContentTypeOfItsExtension) {
  faults f;
  FixtureServer s(fakeS3(f));
  Client c = newClient(s);
  const auto dir = std::filesystem::temp_directory_path() / ("upload-paths-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "has.dot");
  struct typed {
    std::string name;
    std::string contentType;
    std::string sent;
  };
  // The second name has its dot in the directory: an extension cut at the last dot of the whole
  // path would be "dot/noext". A content type given by the caller wins over the extension.
  const typed cases[] = {{"doc.json", "", "application/json"},
                         {"has.dot/noext", "", "application/octet-stream"},
                         {"doc.json", "text/x-mine", "text/x-mine"}};
  for (const auto& tc : cases) {
    std::ofstream(dir / tc.name) << "hello";
    auto info =
        c.FPutObject(Context::Background(), "bkt", "obj", (dir / tc.name).string(), {.ContentType = tc.contentType});
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(header(s.Seen().back(), "content-type"), tc.sent) << tc.name;
    EXPECT_EQ(s.Seen().back().Body, "hello");
  }
  EXPECT_FALSE(c.FPutObject(Context::Background(), "bkt", "obj", (dir / "missing").string(), {}));
  std::filesystem::remove_all(dir);
}

TEST(UploadPaths, ReaderKinds) {
  patternSource positioned(1);
  PatternStream stream(1);
  EXPECT_TRUE(isReadAt(&positioned));
  EXPECT_FALSE(isReadAt(&stream));
  auto stdinFile = uploadFile::Open("/dev/stdin");
  // Opening /dev/stdin can fail where the process has no standard input, so the check is made only
  // when it succeeds. The file is a ReaderAt by type and is turned down by its name.
  if (stdinFile) {
    EXPECT_FALSE(isReadAt(stdinFile->get()));
  }
}

}  // namespace
}  // namespace s3client
