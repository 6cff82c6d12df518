// Server-side copy and compose against the scripted fixture server: the
// headers of sources and destinations, the limits and the even split, the
// requests a compose sends, and the clean-up of a failed compose.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "s3client/client.h"
#include "s3client/copy_options.h"
#include "s3client/operation_helpers.h"
#include "s3client/pkg/encrypt/ssec.h"
#include "s3client/testing/fixture_client.h"
#include "s3client/testing/fixture_server.h"

namespace s3client {
namespace {

using testing::FixtureReply;
using testing::FixtureRequest;
using testing::FixtureServer;
using vorerero::Context;
namespace io = vorerero::io;

constexpr int64_t kMiB = int64_t{1} << 20;

// Reads the message through the S3 error form. Errors for bad bucket and object names are compared
// through Message() directly instead.
std::string messageOf(const vorerero::Error& e) { return ToErrorResponse(e).Message; }

TEST(CopyOptionsTest, SourceHeaders) {
  CopySrcOptions src{.Bucket = "bkt", .Object = "dir/a b+c", .VersionID = "v/1+2"};
  http::Header h;
  src.Marshal(h);
  // In the object name a blank and a plus sign are escaped and slashes stay. The version id is
  // appended unchanged, so its slash and plus sign survive.
  EXPECT_EQ(http::HeaderGet(h, "X-Amz-Copy-Source"), "bkt/dir/a%20b%2Bc?versionId=v/1+2");
  EXPECT_EQ(h.size(), 1U);

  // 2021-03-04 05:06:07 UTC.
  const Time t{std::chrono::seconds(1614834367)};
  // Assigning a whole new value also resets the fields not named here, so the version id from
  // above is gone.
  src = {.Bucket = "bkt",
         .Object = "o",
         .MatchETag = "e1",
         .NoMatchETag = "e2",
         .MatchModifiedSince = t,
         .MatchUnmodifiedSince = t + std::chrono::hours(1),
         .MatchRange = true,
         .Start = 1,
         .End = 2};
  h.clear();
  src.Marshal(h);
  EXPECT_EQ(http::HeaderGet(h, "X-Amz-Copy-Source-If-Match"), "e1");
  EXPECT_EQ(http::HeaderGet(h, "X-Amz-Copy-Source-If-None-Match"), "e2");
  EXPECT_EQ(http::HeaderGet(h, "X-Amz-Copy-Source-If-Modified-Since"), "Thu, 04 Mar 2021 05:06:07 GMT");
  EXPECT_EQ(http::HeaderGet(h, "X-Amz-Copy-Source-If-Unmodified-Since"), "Thu, 04 Mar 2021 06:06:07 GMT");
  EXPECT_FALSE(h.contains("X-Amz-Copy-Source-Range")) << "the range is the compose's";

  // A customer key goes as the copy-source key.
  auto key = encrypt::NewSSEC(std::string(32, 'k'));
  ASSERT_TRUE(key);
  src.Encryption = *key;
  // Marshal adds to the map it is given, so it is emptied first to keep headers of the earlier
  // call from satisfying the checks.
  h.clear();
  src.Marshal(h);
  EXPECT_TRUE(h.contains("X-Amz-Copy-Source-Server-Side-Encryption-Customer-Key"));
  // The plain name would declare the key to be the destination's, and the server would then
  // encrypt the copy with it.
  EXPECT_FALSE(h.contains("X-Amz-Server-Side-Encryption-Customer-Key"));
}

TEST(CopyOptionsTest, DestinationHeaders) {
  CopyDestOptions dst{.Bucket = "bkt", .Object = "o", .UserMetadata = {{"a", "1"}}, .UserTags = {{"t", "v"}}};
  http::Header h;
  dst.Marshal(h);
  EXPECT_TRUE(h.empty()) << "metadata and tags need their Replace flags";

  dst.ReplaceTags = true;
  dst.ReplaceMetadata = true;
  dst.UserTags = {{"k 1", "a/b"}, {"k2", "x"}};
  // One entry for each way a name can go: a metadata prefix in odd case, a standard header sent as
  // it is, a plain name that gets the prefix, and a storage header that must not get it.
  dst.UserMetadata = {
      {"X-AMZ-META-Colour", "red"}, {"Content-Type", "text/plain"}, {"plain", "p"}, {"x-amz-storage-class", "GLACIER"}};
  dst.LegalHold = "ON";
  dst.Mode = "GOVERNANCE";  // without a date: neither lock header
  dst.Marshal(h);
  EXPECT_EQ(http::HeaderGet(h, "X-Amz-Tagging-Directive"), "REPLACE");
  // Tags are sent as a query string in key order, with blanks and slashes escaped.
  EXPECT_EQ(http::HeaderGet(h, "X-Amz-Tagging"), "k%201=a%2Fb&k2=x");
  EXPECT_EQ(http::HeaderGet(h, "X-Amz-Object-Lock-Legal-Hold"), "ON");
  EXPECT_FALSE(h.contains("X-Amz-Object-Lock-Mode"));
  EXPECT_FALSE(h.contains("X-Amz-Object-Lock-Retain-Until-Date"));
  EXPECT_EQ(http::HeaderGet(h, "X-Amz-Metadata-Directive"), "REPLACE");
  EXPECT_EQ(http::HeaderGet(h, "X-Amz-Meta-Colour"), "red") << "the prefix is stripped in any case, then re-added";
  EXPECT_EQ(http::HeaderGet(h, "Content-Type"), "text/plain");
  EXPECT_EQ(http::HeaderGet(h, "X-Amz-Meta-Plain"), "p");
  EXPECT_EQ(http::HeaderGet(h, "X-Amz-Storage-Class"), "GLACIER");

  // A lock needs both a mode and a date. With the date set, the mode given earlier is sent as
  // well.
  dst.RetainUntilDate = Time{std::chrono::seconds(1614834367)};
  h.clear();
  dst.Marshal(h);
  EXPECT_EQ(http::HeaderGet(h, "X-Amz-Object-Lock-Mode"), "GOVERNANCE");
  EXPECT_EQ(http::HeaderGet(h, "X-Amz-Object-Lock-Retain-Until-Date"), "2021-03-04T05:06:07Z");

  // All three keys reduce to "k". The map is walked in byte order, where "X" comes before "k" and
  // "k" before "x", so "upper" is met first and the others are ignored.
  EXPECT_EQ(filterCustomMeta({{"X-Amz-Meta-k", "upper"}, {"k", "plain"}, {"x-amz-meta-k", "lower"}}),
            (std::map<std::string, std::string>{{"k", "upper"}}))
      << "of keys that reduce to one, the first met survives";
}

TEST(CopyOptionsTest, Checks) {
  // The range is checked even though MatchRange is not set here.
  EXPECT_EQ(messageOf(CopySrcOptions{.Bucket = "bkt", .Object = "o", .Start = 5, .End = 4}.validate()),
            "start must be non-negative, and start must be at most end.");
  EXPECT_EQ(messageOf(CopySrcOptions{.Bucket = "bkt", .Object = "o", .MatchRange = true, .Start = -1}.validate()),
            "start must be non-negative, and start must be at most end.");
  EXPECT_FALSE((CopySrcOptions{.Bucket = "bkt", .Object = "o"}.validate()));
  EXPECT_EQ((CopySrcOptions{.Bucket = "b", .Object = "o"}.validate().Message()),
            "Bucket name cannot be shorter than 3 characters");
  // A name made of blanks alone counts as empty.
  EXPECT_EQ((CopySrcOptions{.Bucket = "bkt", .Object = " "}.validate().Message()), "Object name cannot be empty");
  io::StringReader progress("");
  // A size of -1 is unknown, and a progress reader cannot be moved on by an unknown amount.
  // Without a progress reader the same size is accepted, as the last check shows.
  EXPECT_EQ(messageOf(CopyDestOptions{.Bucket = "bkt", .Object = "o", .Size = -1, .Progress = &progress}.validate()),
            "For progress bar effective size needs to be specified");
  EXPECT_FALSE((CopyDestOptions{.Bucket = "bkt", .Object = "o", .Size = -1}.validate()));
}

TEST(CopyOptionsTest, EvenSplits) {
  struct row {
    int64_t size;
    int64_t start;
    size_t parts;
    int64_t firstLen;
    int64_t lastLen;
  };
  // The part count is the size divided by kCopyPartSize, rounded up, and the first parts take one
  // extra byte each until the remainder is used up. For 5 GiB and a byte that makes 10 parts:
  // 5368709121 is 10 times 536870912 plus 1, so the first part has 536870913 bytes. The largest
  // object, 5497558138880 bytes, needs exactly the 10000 parts allowed.
  const row rows[] = {
      {0, 0, 0, 0, 0},
      {1, 0, 1, 1, 1},
      {kCopyPartSize, 0, 1, kCopyPartSize, kCopyPartSize},
      {kCopyPartSize + 1, 0, 2, kCopyPartSize / 2 + 1, kCopyPartSize / 2},
      {int64_t{1} << 30, 0, 2, 536870912, 536870912},
      {(int64_t{5} << 30) + 1, 7, 10, 536870913, 536870912},
      {int64_t{10} << 30, 0, 20, 536870912, 536870912},
      {kMaxMultipartPutObjectSize, 0, 10000, 549755814, 549755813},
  };
  // This is 5 TiB divided by 9999 and rounded down. Rounding down costs one more part at the full
  // size, which brings it to 10000 and not beyond.
  EXPECT_EQ(kCopyPartSize, 549810794);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.size);
    const evenSplits s = calculateEvenSplits(r.size, CopySrcOptions{.Start = r.start});
    ASSERT_EQ(s.starts.size(), r.parts);
    EXPECT_EQ(partsRequired(r.size), static_cast<int64_t>(r.parts));
    // An empty object has no parts, so front() and back() must not be called on its lists.
    if (r.parts == 0) continue;
    EXPECT_EQ(s.starts.front(), r.start);
    EXPECT_EQ(s.ends.front() - s.starts.front() + 1, r.firstLen);
    EXPECT_EQ(s.ends.back() - s.starts.back() + 1, r.lastLen);
    // Ends are inclusive, hence the minus one. A start of 7 moves the whole range without changing
    // the lengths.
    EXPECT_EQ(s.ends.back(), r.start + r.size - 1);
    // Each part begins right after the one before, so no byte is lost or copied twice.
    for (size_t i = 1; i < s.starts.size(); ++i) EXPECT_EQ(s.starts[i], s.ends[i - 1] + 1);
  }
}

// A provider of sources of given sizes (and ETags "etag-<name>"): copies,
// part copies, uploads and their abort, each recorded.
class composeFixture : public ::testing::Test {
 protected:
  composeFixture() : server_([this](const FixtureRequest& r) { return handle(r); }) {
    client_.emplace(testing::NewFixtureClient(server_));
  }

  // The order of the branches matters. The POST that starts an upload is told by its "?uploads="
  // ending and must come before the POST that completes one. A PUT with a part number is a part
  // copy, and whatever is left counts as a copy of a whole object.
  FixtureReply handle(const FixtureRequest& r) {
    std::lock_guard lock(mu_);
    const std::string path = r.Target.substr(0, r.Target.find('?'));
    const std::string name = path.substr(path.rfind('/') + 1);
    if (r.Method == "HEAD") {
      auto it = sizes_.find(name);
      if (it == sizes_.end()) return {.Status = 404};
      // Each source carries metadata and tags with its own name, so a test can tell which source a
      // destination took them from.
      FixtureReply reply{.Headers = {{"ETag", "\"etag-" + name + "\""},
                                     {"Last-Modified", "Thu, 04 Mar 2021 05:06:07 GMT"},
                                     {"X-Amz-Meta-From", name},
                                     {"X-Amz-Tagging", "src=" + name}}};
      // A negative size stands for a source whose reply gives no Content-Length.
      if (it->second >= 0) reply.Headers.emplace_back("Content-Length", std::to_string(it->second));
      return reply;
    }
    if (r.Method == "POST" && r.Target.ends_with("?uploads=")) {
      return {.Body = "<InitiateMultipartUploadResult><Bucket>bkt</Bucket><Key>" + name +
                      "</Key><UploadId>U1</UploadId></InitiateMultipartUploadResult>"};
    }
    if (r.Method == "DELETE") {
      ++aborts_;
      return {.Status = 204};
    }
    if (r.Method == "POST") {
      if (failComplete_) return {.Status = 500, .Body = "<Error><Code>InternalError</Code></Error>"};
      return {.Headers = {{"X-Amz-Version-Id", "dv1"}},
              .Body = "<CompleteMultipartUploadResult><Bucket>bkt</Bucket><Key>" + name +
                      "</Key><ETag>\"final\"</ETag></CompleteMultipartUploadResult>"};
    }
    if (r.Target.find("partNumber=") != std::string::npos) {
      ++partCopies_;
      // The counter is raised first, so failPart_ counts from 1 and its default of 0 matches no
      // copy. The count runs on through the whole test unless a test resets it.
      if (partCopies_ == failPart_) {
        return {.Status = 412,
                .Body =
                    "<Error><Code>PreconditionFailed</Code><Message>At least one of the "
                    "pre-conditions you specified did not hold</Message></Error>"};
      }
      // The ETag takes its number from the running count, so the first two copies of a test give
      // "part1" and "part2".
      return {.Body =
                  "<CopyPartResult><LastModified>2021-03-04T05:06:07.000Z</LastModified>"
                  "<ETag>\"part" +
                  std::to_string(partCopies_) + "\"</ETag></CopyPartResult>"};
    }
    return {.Headers = {{"ETag", "\"copied\""}, {"X-Amz-Version-Id", "v9"}},
            .Body =
                "<CopyObjectResult><LastModified>2021-03-04T05:06:07.000Z</LastModified>"
                "<ETag>&quot;copied&quot;</ETag></CopyObjectResult>"};
  }
  void sizes(std::map<std::string, int64_t> s) {
    std::lock_guard lock(mu_);
    sizes_ = std::move(s);
  }
  // Returns all matching requests since the fixture began, in order. Tests with several calls
  // therefore compare counts before and after, or index past the earlier ones.
  std::vector<FixtureRequest> seen(const std::string& method, const std::string& needle = "") const {
    std::vector<FixtureRequest> out;
    for (auto& r : server_.Seen()) {
      if (r.Method == method && r.Target.find(needle) != std::string::npos) out.push_back(r);
    }
    return out;
  }
  static CopySrcOptions src(const std::string& name) { return {.Bucket = "bkt", .Object = name}; }
  Client& c() { return *client_; }

  std::mutex mu_;  // guards the fields below
  std::map<std::string, int64_t> sizes_;
  int partCopies_ = 0;
  int failPart_ = 0;
  bool failComplete_ = false;
  int aborts_ = 0;
  // Declared after the fields that handle uses, so it is destroyed before them and no request can
  // reach a field that is already gone.
  FixtureServer server_;
  // Optional because the client needs the server first and is therefore made in the constructor's
  // body.
  std::optional<Client> client_;
  CopyDestOptions dst_{.Bucket = "bkt", .Object = "dst"};
};

TEST_F(composeFixture, CopyObject) {
  io::StringReader progress(std::string(100, 'p'));
  CopyDestOptions dst = dst_;
  dst.Progress = &progress;
  dst.Size = 40;
  CopySrcOptions s = src("a");
  // Asks for bytes 0 to 3. CopyObject must ignore this, and the check for a missing range header
  // below proves that it does.
  s.MatchRange = true;
  s.End = 3;
  auto info = c().CopyObject(Context::Background(), dst, s);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->ETag, "copied") << "the header's ETag without quotes";
  EXPECT_EQ(info->VersionID, "v9");
  EXPECT_EQ(info->Key, "dst");
  EXPECT_EQ(info->LastModified, Time{std::chrono::seconds(1614834367)});
  const auto puts = seen("PUT");
  ASSERT_EQ(puts.size(), 1U);
  EXPECT_EQ(puts[0].Target, "/bkt/dst");
  EXPECT_EQ(testing::RequestHeader(puts[0], "x-amz-copy-source"), "bkt/a");
  EXPECT_EQ(testing::RequestHeader(puts[0], "x-amz-copy-source-range"), "<none>") << "a copy is always whole";
  std::string rest(100, '\0');
  // The reader had 100 bytes and Size is 40, so 60 are left to read.
  EXPECT_EQ(*progress.Read(rest), 60U) << "the progress reader advanced by Size";
}

TEST_F(composeFixture, Limits) {
  struct row {
    const char* name;
    std::map<std::string, int64_t> sizes;
    std::vector<CopySrcOptions> srcs;
    const char* error;  // nullptr: accepted
  };
  auto ranged = [](const std::string& name, int64_t start, int64_t end) {
    return CopySrcOptions{.Bucket = "bkt", .Object = name, .MatchRange = true, .Start = start, .End = end};
  };
  const int64_t fiveTiB = kMaxMultipartPutObjectSize;
  // Range ends are inclusive: in 100 bytes the last valid end is 99, and 100 is past it. Every
  // source but the last must reach 5242880 bytes, so 5242879 fails in first place while 1 byte is
  // fine in last place. A total of exactly 5 TiB passes and one byte more does not.
  const row rows[] = {
      {"no sources", {}, {}, "There must be as least one and up to 10000 source objects."},
      {"10001 sources",
       {},
       std::vector<CopySrcOptions>(10001, src("a")),
       "There must be as least one and up to 10000 source objects."},
      {"range past the end",
       {{"a", 100}},
       {ranged("a", 0, 100)},
       "CopySrcOptions 0 has invalid segment-to-copy [0, 100] (size is 100)"},
      {"range to the last byte", {{"a", 100}}, {ranged("a", 10, 99)}, nullptr},
      {"first source too small",
       {{"a", kMinPartSize - 1}, {"b", 1}},
       {src("a"), src("b")},
       "CopySrcOptions 0 is too small (5242879) and it is not the last part"},
      {"5 MiB then 1 byte", {{"a", kMinPartSize}, {"b", 1}}, {src("a"), src("b")}, nullptr},
      {"exactly 5 TiB", {{"a", fiveTiB - kMinPartSize}, {"b", kMinPartSize}}, {src("a"), src("b")}, nullptr},
      {"5 TiB and a byte",
       {{"a", fiveTiB - kMinPartSize}, {"b", kMinPartSize + 1}},
       {src("a"), src("b")},
       "Cannot compose an object of size 5497558138881 (> 5TiB)"},
      {"no length", {{"a", -1}}, {src("a")}, "CopySrcOptions 0 has no known size"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    sizes(r.sizes);
    {
      // An accepted compose stops at its first part copy.
      std::lock_guard lock(mu_);
      // The count is reset for every row so that the first part copy of this row is number 1 and
      // meets failPart_.
      partCopies_ = 0;
      failPart_ = 1;
    }
    // Requests of earlier rows are still in the list, so a refused row is judged by the count not
    // growing.
    const size_t uploads = seen("POST", "?uploads=").size();
    auto info = c().ComposeObject(Context::Background(), dst_, r.srcs);
    if (r.error != nullptr) {
      ASSERT_FALSE(info);
      EXPECT_EQ(messageOf(info.error()), r.error);
      EXPECT_EQ(ToErrorResponse(info.error()).RequestID, "dezod");
      EXPECT_EQ(seen("POST", "?uploads=").size(), uploads) << "no upload is started";
    } else {
      ASSERT_FALSE(info);
      // The fixture's 412 comes from a part copy, and a compose gets that far only after all
      // limits are checked.
      EXPECT_EQ(ToErrorResponse(info.error()).Code, "PreconditionFailed") << "the limits passed";
    }
  }
}

TEST_F(composeFixture, PartCountLimit) {
  // 9999 sources of 5 MiB and one that needs two parts: 10001 parts.
  sizes({{"a", kMinPartSize}, {"big", kCopyPartSize + 1}});
  // The number of sources is exactly 10000 and the total size is far below 5 TiB, so neither of
  // those limits can be what refuses this. Just the second part of "big" takes it over.
  std::vector<CopySrcOptions> srcs(9999, src("a"));
  srcs.push_back(src("big"));
  auto info = c().ComposeObject(Context::Background(), dst_, srcs);
  ASSERT_FALSE(info);
  EXPECT_EQ(messageOf(info.error()), "Your proposed compose object requires more than 10000 parts");
}

TEST_F(composeFixture, ComposeRequests) {
  // One empty source: one copy, no upload.
  sizes({{"empty", 0}, {"six", 6 * kMiB}, {"three", 3 * kMiB}, {"gib", int64_t{1} << 30}});
  // An empty source splits into no parts, so an upload would have nothing to complete. A plain
  // copy does the job instead.
  auto copied = c().ComposeObject(Context::Background(), dst_, {src("empty")});
  ASSERT_TRUE(copied) << copied.error().Message();
  EXPECT_EQ(seen("POST").size(), 0U);
  EXPECT_EQ(seen("PUT").size(), 1U);

  // 6 MiB and 3 MiB: parts 1 and 2, the first source's metadata and tags.
  io::StringReader progress(std::string(10 * kMiB, 'p'));
  CopyDestOptions dst = dst_;
  dst.Progress = &progress;
  auto two = c().ComposeObject(Context::Background(), dst, {src("six"), src("three")});
  ASSERT_TRUE(two) << two.error().Message();
  // The size is the sum of the two sources, 6 and 3 MiB.
  EXPECT_EQ(two->Size, 9 * kMiB);
  EXPECT_EQ(two->ETag, "final");
  const auto init = seen("POST", "?uploads=");
  ASSERT_EQ(init.size(), 1U);
  // Only the first source's metadata goes to the new object. That of "three" is left behind.
  EXPECT_EQ(testing::RequestHeader(init[0], "x-amz-meta-from"), "six");
  EXPECT_EQ(testing::RequestHeader(init[0], "x-amz-tagging"), "src=six");
  auto parts = seen("PUT", "partNumber=");
  ASSERT_EQ(parts.size(), 2U);
  EXPECT_EQ(parts[0].Target, "/bkt/dst?partNumber=1&uploadId=U1");
  // The last byte of 6 MiB is 6291456 - 1. The range is sent even though the part covers the whole
  // source.
  EXPECT_EQ(testing::RequestHeader(parts[0], "x-amz-copy-source-range"), "bytes=0-6291455");
  // The ETag was learned when the source was measured. Sending it as a condition makes the copy
  // fail if the source is replaced in between, instead of mixing two versions.
  EXPECT_EQ(testing::RequestHeader(parts[0], "x-amz-copy-source-if-match"), "etag-six")
      << "tied to the measured source";
  EXPECT_EQ(parts[1].Target, "/bkt/dst?partNumber=2&uploadId=U1");
  EXPECT_EQ(testing::RequestHeader(parts[1], "x-amz-copy-source"), "bkt/three");
  EXPECT_EQ(testing::RequestHeader(parts[1], "x-amz-copy-source-range"), "bytes=0-3145727");
  const auto complete = seen("POST", "?uploadId=U1");
  ASSERT_EQ(complete.size(), 1U);
  for (int n : {1, 2}) {
    // The ETag's quotes are part of the value and must be escaped in the XML, so the expected text
    // is built with the same escaping.
    const std::string part =
        fmt::format("<PartNumber>{}</PartNumber><ETag>{}</ETag>", n, xmlEscape("\"part" + std::to_string(n) + "\""));
    EXPECT_NE(complete[0].Body.find(part), std::string::npos) << "part copies keep the body's quoted ETags";
  }
  std::string rest(10 * kMiB, '\0');
  // 9 of the 10 MiB were moved past, which leaves one. No Size was set here, so the advance comes
  // from the parts alone.
  EXPECT_EQ(*progress.Read(rest), static_cast<size_t>(kMiB)) << "advanced by each part copy's length";

  // A caller's own ETag condition is kept; 1 GiB is two part copies.
  CopySrcOptions gib = src("gib");
  gib.MatchETag = "mine";
  auto big = c().ComposeObject(Context::Background(), dst_, {gib});
  ASSERT_TRUE(big) << big.error().Message();
  parts = seen("PUT", "partNumber=");
  // Two part copies of the compose above and two new ones, so the new ones are at indexes 2 and 3.
  ASSERT_EQ(parts.size(), 4U);
  EXPECT_EQ(testing::RequestHeader(parts[2], "x-amz-copy-source-range"), "bytes=0-536870911");
  // The second half starts one byte after the first ends: 1073741824 bytes make two parts of
  // 536870912 each.
  EXPECT_EQ(testing::RequestHeader(parts[3], "x-amz-copy-source-range"), "bytes=536870912-1073741823");
  EXPECT_EQ(testing::RequestHeader(parts[3], "x-amz-copy-source-if-match"), "mine");
  EXPECT_EQ(aborts_, 0);
}

TEST_F(composeFixture, FailedPartCopyOrCompletionAbortsTheUpload) {
  sizes({{"six", 6 * kMiB}, {"three", 3 * kMiB}});
  // The first part copy succeeds, so the upload already holds a part when the second fails. That
  // is the state in which a missing abort would leave data behind on the server.
  failPart_ = 2;  // the second source was replaced: 412
  auto failed = c().ComposeObject(Context::Background(), dst_, {src("six"), src("three")});
  ASSERT_FALSE(failed);
  EXPECT_EQ(ToErrorResponse(failed.error()).Code, "PreconditionFailed");
  EXPECT_EQ(aborts_, 1);
  const auto del = seen("DELETE");
  ASSERT_EQ(del.size(), 1U);
  // The abort must name the same upload id that the start returned.
  EXPECT_EQ(del[0].Target, "/bkt/dst?uploadId=U1");

  {
    std::lock_guard lock(mu_);
    // With 0 no part copy fails, so this run gets as far as the completion and fails there.
    failPart_ = 0;
    failComplete_ = true;
  }
  ASSERT_FALSE(c().ComposeObject(Context::Background(), dst_, {src("six"), src("three")}));
  // One abort from each of the two failed runs.
  EXPECT_EQ(aborts_, 2);
}

TEST_F(composeFixture, CustomerKeysGoWithEveryPartCopy) {
  sizes({{"six", 6 * kMiB}, {"three", 3 * kMiB}});
  auto srcKey = encrypt::NewSSEC(std::string(32, 's'));
  auto dstKey = encrypt::NewSSEC(std::string(32, 'd'));
  ASSERT_TRUE(srcKey && dstKey);
  CopySrcOptions a = src("six");
  // Only the first source has a key, so the test can see whether it leaks into the part copy of
  // the other one.
  a.Encryption = *srcKey;
  CopyDestOptions dst = dst_;
  dst.Encryption = *dstKey;
  ASSERT_TRUE(c().ComposeObject(Context::Background(), dst, {a, src("three")}));
  const auto head = seen("HEAD", "/six");
  ASSERT_EQ(head.size(), 1U);
  EXPECT_NE(testing::RequestHeader(head[0], "x-amz-server-side-encryption-customer-key"), "<none>")
      << "the source is measured with its plain key";
  const auto parts = seen("PUT", "partNumber=");
  ASSERT_EQ(parts.size(), 2U);
  EXPECT_NE(testing::RequestHeader(parts[0], "x-amz-copy-source-server-side-encryption-customer-key"), "<none>");
  // The second source has no key, and sending the first one's for it would make the server reject
  // the copy.
  EXPECT_EQ(testing::RequestHeader(parts[1], "x-amz-copy-source-server-side-encryption-customer-key"), "<none>");
  for (const auto& p : parts) {
    // The destination's key goes with every part, whatever the source, and also with the request
    // that starts the upload.
    EXPECT_NE(testing::RequestHeader(p, "x-amz-server-side-encryption-customer-key"), "<none>");
  }
  EXPECT_NE(testing::RequestHeader(seen("POST", "?uploads=")[0], "x-amz-server-side-encryption-customer-key"),
            "<none>");
}

}  // namespace
}  // namespace s3client
