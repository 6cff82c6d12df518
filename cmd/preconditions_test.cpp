/*
 * Checks the conditions of reads and copies through tables of headers and expected outcomes. Reads
 * go through get, which returns both whether the handler must stop and the recorded status, so a
 * verdict without its reply would be noticed. Copy cases run through the bare check and through
 * the replying one, which have to agree. The remaining tests cover the headers and body of the
 * replies and the trimming of ETag quotes.
 */
#include "cmd/preconditions.h"

#include <gtest/gtest.h>

#include "pkg/base/http_text.h"
#include "pkg/http/testing/response_recorder.h"

namespace vorerero::cmd {
namespace {

using namespace std::chrono;

// A whole second, so formatting it as an HTTP date loses nothing and the cases can sit exactly on
// the one-second limit.
const Time kMod = sys_days{year{2021} / 3 / 4} + hours{5} + minutes{6} + seconds{7};

ObjectInfo object(std::string etag = "abc") {
  ObjectInfo o;
  o.ModTime = kMod;
  o.ETag = std::move(etag);
  return o;
}

// The cases expect status 0 when the check lets the request go on, as nothing has been written to
// the recorder.
struct Outcome {
  bool stopped;
  int status;
};

// Runs a single check on a fresh request and recorder, so no case sees what another wrote.
Outcome get(std::string method, http::Header h, const ObjectInfo& o = object()) {
  http::Request r;
  r.Method = std::move(method);
  r.URL.Path = "/b/k";
  r.Header = std::move(h);
  http::testing::ResponseRecorder w;
  bool stopped = checkPreconditions(Context::Background(), w, r, o);
  return {stopped, w.Code};
}

TEST(CheckPreconditions, Table) {
  struct Case {
    std::string name, method;
    http::Header h;
    Outcome want;
  };
  // The object is from 05:06:07. With before1 the limit is 06 + 1 = 07, which is not earlier, so
  // it counts as unmodified; with before2 it is 05 + 1 = 06, so it counts as modified.
  const std::string same = httptext::FormatDate(kMod), before1 = httptext::FormatDate(kMod - seconds{1}),
                    before2 = httptext::FormatDate(kMod - seconds{2});
  const std::vector<Case> cases = {
      {"no headers", "GET", {}, {false, 0}},
      {"modified since: same second", "GET", {{"If-Modified-Since", {same}}}, {true, 304}},
      {"modified since: one second before", "GET", {{"If-Modified-Since", {before1}}}, {true, 304}},
      {"modified since: two seconds before", "GET", {{"If-Modified-Since", {before2}}}, {false, 0}},
      {"modified since: other date form",
       "GET",
       {{"If-Modified-Since", {"Thu, 04 Mar 2021 05:06:07 +0000"}}},
       {false, 0}},
      {"unmodified since: two seconds before", "GET", {{"If-Unmodified-Since", {before2}}}, {true, 412}},
      {"unmodified since: same", "GET", {{"If-Unmodified-Since", {same}}}, {false, 0}},
      {"if-match quoted", "GET", {{"If-Match", {"\"abc\""}}}, {false, 0}},
      {"if-match star", "GET", {{"If-Match", {"*"}}}, {true, 412}},
      {"if-match case matters", "GET", {{"If-Match", {"ABC"}}}, {true, 412}},
      {"if-none-match on head", "HEAD", {{"If-None-Match", {"abc"}}}, {true, 304}},
      {"if-none-match other", "GET", {{"If-None-Match", {"xyz"}}}, {false, 0}},
      {"order: not modified beats a mismatch",
       "GET",
       {{"If-Modified-Since", {same}}, {"If-Match", {"nope"}}},
       {true, 304}},
      {"delete never checked", "DELETE", {{"If-Match", {"nope"}}}, {false, 0}},
  };
  // The name is printed on failure, as the line number is the same for all cases.
  for (const Case& c : cases) {
    Outcome got = get(c.method, c.h);
    EXPECT_EQ(got.stopped, c.want.stopped) << c.name;
    EXPECT_EQ(got.status, c.want.status) << c.name;
  }
  // The time zero means the object is not checked, so even an If-Match that cannot hold lets the
  // request pass.
  ObjectInfo epoch = object();
  epoch.ModTime = Time{};
  EXPECT_FALSE(get("GET", {{"If-Match", {"nope"}}}, epoch).stopped);
}

TEST(CheckPreconditions, RepliesCarryTheObjectHeaders) {
  http::Request r;
  r.Method = "GET";
  r.URL.Path = "/b/k";
  r.Header = {{"If-None-Match", {"abc"}}};
  http::testing::ResponseRecorder w;
  ASSERT_TRUE(checkPreconditions(Context::Background(), w, r, object()));
  EXPECT_EQ(w.Code, 304);
  // A 304 carries headers but no body, while the 412 further down has an XML error in its body.
  EXPECT_TRUE(w.Body.empty());
  EXPECT_EQ(http::HeaderGet(w.SentHeaders, "Last-Modified"), "Thu, 04 Mar 2021 05:06:07 GMT");
  EXPECT_EQ(http::HeaderGet(w.SentHeaders, "ETag"), "\"abc\"");

  // A recorder of its own, so that the headers of the first reply cannot be mistaken for those of
  // the second.
  http::testing::ResponseRecorder failed;
  r.Header = {{"If-Match", {"zzz"}}};
  ASSERT_TRUE(checkPreconditions(Context::Background(), failed, r, object("")));
  EXPECT_EQ(failed.Code, 412);
  // With an empty ETag the header is left out altogether, not sent as a pair of quotes.
  EXPECT_FALSE(failed.SentHeaders.contains("ETag"));
  EXPECT_NE(failed.Body.find("<Code>PreconditionFailed</Code>"), std::string::npos);
}

TEST(CopyPreconditions, Table) {
  // 34 characters long, so the tail of 32 drops the leading "01" and keeps the "-3".
  const std::string longETag = "0123456789abcdef0123456789abcdef-3";
  const std::string tail = longETag.substr(longETag.size() - 32);
  struct Case {
    std::string name;
    std::string etag;
    http::Header h;
    bool fails;
  };
  // The customer-key cases each use a different one of the three headers, one of them with an
  // empty value, to show that any of them switches to the tail. The whole 34-character ETag then
  // no longer matches, while "abc" is too short to be cut.
  const std::vector<Case> cases = {
      {"nothing", "abc", {}, false},
      {"modified since same", "abc", {{"x-amz-copy-source-if-modified-since", {httptext::FormatDate(kMod)}}}, true},
      {"unmodified since earlier",
       "abc",
       {{"x-amz-copy-source-if-unmodified-since", {httptext::FormatDate(kMod - seconds{5})}}},
       true},
      {"match", "abc", {{"x-amz-copy-source-if-match", {"\"abc\""}}}, false},
      {"mismatch", "abc", {{"x-amz-copy-source-if-match", {"abd"}}}, true},
      {"none match hit", "abc", {{"x-amz-copy-source-if-none-match", {"abc"}}}, true},
      {"empty etag skips", "", {{"x-amz-copy-source-if-match", {"abd"}}}, false},
      {"sse-c tail match",
       longETag,
       {{"x-amz-copy-source-if-match", {tail}}, {"X-Amz-Copy-Source-Server-Side-Encryption-Customer-Algorithm", {""}}},
       false},
      {"sse-c whole etag mismatches",
       longETag,
       {{"x-amz-copy-source-if-match", {longETag}}, {"X-Amz-Copy-Source-Server-Side-Encryption-Customer-Key", {"k"}}},
       true},
      {"sse-c short etag compared whole",
       "abc",
       {{"x-amz-copy-source-if-match", {"abc"}}, {"X-Amz-Copy-Source-Server-Side-Encryption-Customer-Key-Md5", {"m"}}},
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckCopyObjectPreconditionHeaders(object(c.etag), c.h), c.fails) << c.name;
    http::Request r;
    r.Method = "PUT";
    r.Header = c.h;
    http::testing::ResponseRecorder w;
    // The part check passes its arguments on to checkCopyObjectPreconditions, so this covers both.
    EXPECT_EQ(checkCopyObjectPartPreconditions(Context::Background(), w, r, object(c.etag), ""), c.fails) << c.name;
    EXPECT_EQ(w.Code, c.fails ? 412 : 0) << c.name;
  }
  // The condition would fail on a PUT; the method alone makes the check let it pass.
  http::Request post;
  post.Method = "POST";
  post.Header = {{"x-amz-copy-source-if-match", {"zzz"}}};
  http::testing::ResponseRecorder w;
  EXPECT_FALSE(checkCopyObjectPreconditions(Context::Background(), w, post, object(), ""));
}

TEST(ETags, Canonical) {
  EXPECT_EQ(canonicalizeETag("\"abc\""), "abc");
  EXPECT_EQ(canonicalizeETag("\"abc"), "abc");
  EXPECT_EQ(canonicalizeETag("\""), "");
  // Only the outer pair goes, so quotes inside an ETag survive.
  EXPECT_EQ(canonicalizeETag("\"\"a\"\""), "\"a\"");
  EXPECT_TRUE(isETagEqual("\"x\"", "x"));
  // The weak form starts with W and not a quote, so just its last quote is removed and W/"x is
  // left, which differs from x.
  EXPECT_FALSE(isETagEqual("W/\"x\"", "x"));
}

}  // namespace
}  // namespace vorerero::cmd
