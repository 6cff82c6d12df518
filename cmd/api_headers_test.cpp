/*
 * Checks the headers built for an object against a response recorder, which keeps them in memory
 * for inspection. Most tests start from the ten-byte object of tenBytes, change the fields they
 * are about, call setObjectHeaders and read the recorded headers back. They cover plain
 * descriptions, ranges, compressed sizes, control characters in stored text and the query
 * overrides. A returned Error that tests false means success.
 */
#include "cmd/api_headers.h"

#include <gtest/gtest.h>

#include <chrono>

#include "cmd/get_object_reader.h"
#include "pkg/http/testing/response_recorder.h"

namespace vorerero::cmd {
namespace {

using namespace std::chrono;

// The shared starting object: it has no version, expiry or metadata, so a test that needs one of
// these sets it itself.
ObjectInfo tenBytes() {
  ObjectInfo o;
  o.Name = "k";
  o.Size = 10;
  o.ModTime = sys_days{year{2021} / 3 / 4} + hours{5} + minutes{6} + seconds{7};
  o.ETag = "abc";
  o.ContentType = "text/plain";
  return o;
}

TEST(SetObjectHeaders, ObjectDescription) {
  http::testing::ResponseRecorder w;
  ObjectInfo o = tenBytes();
  o.VersionID = "v7";
  o.Expires = sys_days{year{2030} / 1 / 1};
  // Mixed spellings on purpose: the metadata names must come out in lower case, and the internal
  // prefix must be recognised in either case.
  o.UserDefined = {{"x-amz-meta-colour", "red"},
                   {"X-Amz-Meta-Shape-Name", "round"},
                   {"X-Vorerero-Internal-actual-size", "10"},
                   {"x-vorerero-internal-anything", "x"},
                   {"x-amz-storage-class", "STANDARD"}};
  ASSERT_FALSE(setObjectHeaders(w, o, nullptr));
  const http::Header& h = w.Headers();
  EXPECT_EQ(http::HeaderGet(h, "Last-Modified"), "Thu, 04 Mar 2021 05:06:07 GMT");
  ASSERT_TRUE(h.contains("Etag"));
  // Lookups ignore case, so only the stored key itself shows which spelling is sent.
  EXPECT_EQ(h.find("Etag")->first, "Etag");
  EXPECT_EQ(http::HeaderGet(h, "Etag"), "\"abc\"");
  EXPECT_EQ(http::HeaderGet(h, "Content-Type"), "text/plain");
  EXPECT_EQ(http::HeaderGet(h, "Expires"), "Tue, 01 Jan 2030 00:00:00 GMT");
  // User metadata names go out in lower case, however they were stored.
  EXPECT_EQ(h.find("x-amz-meta-colour")->first, "x-amz-meta-colour");
  EXPECT_EQ(http::HeaderGet(h, "X-Amz-Meta-Colour"), "red");
  EXPECT_EQ(h.find("x-amz-meta-shape-name")->first, "x-amz-meta-shape-name");
  EXPECT_EQ(http::HeaderGet(h, "x-amz-meta-shape-name"), "round");
  EXPECT_FALSE(h.contains("X-Vorerero-Internal-actual-size"));
  EXPECT_FALSE(h.contains("X-Vorerero-Internal-Anything"));
  EXPECT_FALSE(h.contains("X-Amz-Storage-Class"));
  EXPECT_FALSE(o.UserDefined.contains("x-amz-storage-class"));  // the caller's map lost it
  EXPECT_EQ(http::HeaderGet(h, "Content-Length"), "10");
  EXPECT_FALSE(h.contains("Content-Range"));
  EXPECT_EQ(http::HeaderGet(h, "X-Amz-Version-Id"), "v7");
  EXPECT_EQ(http::HeaderGet(h, "Server"), "Vorerero/3.2.6");
}

TEST(SetObjectHeaders, RangesStorageClassesAndEmptyETag) {
  struct Case {
    std::optional<HTTPRangeSpec> rs;
    std::string length, range;
  };
  // Each case gives a range, the expected Content-Length and the expected Content-Range. A start
  // of -4 with the flag set counts from the end, so 10 - 4 = 6 and bytes 6-9 are read. An end of
  // -1 without the flag means up to the last byte: from 3 that leaves 10 - 3 = 7 bytes.
  const std::vector<Case> cases = {
      {std::nullopt, "10", ""},
      {HTTPRangeSpec{false, 2, 5}, "4", "bytes 2-5/10"},
      {HTTPRangeSpec{true, -4, -1}, "4", "bytes 6-9/10"},
      {HTTPRangeSpec{false, 3, -1}, "7", "bytes 3-9/10"},
  };
  for (const Case& c : cases) {
    http::testing::ResponseRecorder w;
    ObjectInfo o = tenBytes();
    o.ETag = "";
    o.UserDefined = {{"x-amz-storage-class", "REDUCED_REDUNDANCY"}};
    // No range has to reach the call as a null pointer, which is what suppresses Content-Range.
    ASSERT_FALSE(setObjectHeaders(w, o, c.rs ? &*c.rs : nullptr));
    EXPECT_EQ(http::HeaderGet(w.Headers(), "Content-Length"), c.length);
    // HeaderGet gives an empty string for a header that is not set, which is what the first case
    // expects.
    EXPECT_EQ(http::HeaderGet(w.Headers(), "Content-Range"), c.range);
    EXPECT_FALSE(w.Headers().contains("Etag"));
    // Outside the x-amz-meta- prefix, names go out in canonical case instead of lower case.
    EXPECT_EQ(w.Headers().find("x-amz-storage-class")->first, "X-Amz-Storage-Class");
    EXPECT_EQ(http::HeaderGet(w.Headers(), "X-Amz-Storage-Class"), "REDUCED_REDUNDANCY");
  }
  http::testing::ResponseRecorder w;
  ObjectInfo o = tenBytes();
  // The last byte of the object is at offset 9, so a range starting at 10 has nothing to read.
  HTTPRangeSpec beyond{false, 10, -1};
  EXPECT_EQ(setObjectHeaders(w, o, &beyond), errInvalidRange);
}

TEST(SetObjectHeaders, CompressedObjectWithoutActualSize) {
  // The empty string stands for a missing size entry, "ten" for one that is not a number; both
  // must give the same error.
  for (std::string actual : {"", "ten"}) {
    http::testing::ResponseRecorder w;
    ObjectInfo o = tenBytes();
    o.UserDefined = {{"X-Vorerero-Internal-compression", "snappy"}, {"x-amz-meta-a", "1"}};
    if (!actual.empty()) o.UserDefined["X-Vorerero-Internal-actual-size"] = actual;
    EXPECT_EQ(setObjectHeaders(w, o, nullptr), errInvalidDecompressedSize);
    // Headers set before the size is worked out remain after the failure, while the length, which
    // depends on it, is absent.
    EXPECT_TRUE(w.Headers().contains("Last-Modified"));
    EXPECT_TRUE(w.Headers().contains("X-Amz-Meta-A"));
    EXPECT_FALSE(w.Headers().contains("Content-Length"));
  }
  http::testing::ResponseRecorder w;
  ObjectInfo o = tenBytes();
  o.UserDefined = {{"X-Vorerero-Internal-compression", "snappy"}, {"X-Vorerero-Internal-actual-size", "25"}};
  ASSERT_FALSE(setObjectHeaders(w, o, nullptr));
  // The length comes from the recorded actual size of 25, not from the stored Size of 10.
  EXPECT_EQ(http::HeaderGet(w.Headers(), "Content-Length"), "25");
}

TEST(SetObjectHeaders, StoredTextCannotInjectHeaders) {
  http::testing::ResponseRecorder w;
  ObjectInfo o = tenBytes();
  o.ContentType = "text/plain\r\nSet-Cookie: a=1";
  // Three different routes: a line break in a value, a line break in a name under the metadata
  // prefix, and a name with a space that goes through setHeaderFromUserText.
  o.UserDefined = {{"x-amz-meta-note", "ok\r\nX-Evil: 1"}, {"x-amz-meta-bad\r\nX-Evil", "v"}, {"a b", "v"}};
  ASSERT_FALSE(setObjectHeaders(w, o, nullptr));
  for (const auto& [name, values] : w.Headers()) {
    EXPECT_TRUE(http::ValidHeaderFieldName(name)) << name;
    for (const std::string& v : values) {
      EXPECT_EQ(v.find_first_of("\r\n"), std::string::npos) << name;
    }
  }
  // The line break is removed without a replacement, so the two parts run together as one harmless
  // value.
  EXPECT_EQ(http::HeaderGet(w.Headers(), "Content-Type"), "text/plainSet-Cookie: a=1");
  EXPECT_EQ(http::HeaderGet(w.Headers(), "X-Amz-Meta-Note"), "okX-Evil: 1");
}

TEST(SetHeadGetRespHeaders, OverridesByExactName) {
  http::testing::ResponseRecorder w;
  ObjectInfo o = tenBytes();
  ASSERT_FALSE(setObjectHeaders(w, o, nullptr));
  // The capitalised language parameter must be ignored because names match exactly. The repeated
  // expires parameter must keep both values in order, and the encoded %0D%0A becomes a real line
  // break when parsed, which the override then has to strip.
  setHeadGetRespHeaders(w, http::ParseQuery("response-content-type=text/html&Response-Content-Language=fr"
                                            "&response-expires=a&response-expires=b"
                                            "&response-content-disposition=x%0D%0ASet-Cookie:%20y"));
  // The override replaces the "text/plain" set from the object just before.
  EXPECT_EQ(http::HeaderGet(w.Headers(), "Content-Type"), "text/html");
  EXPECT_FALSE(w.Headers().contains("Content-Language"));
  EXPECT_EQ(w.Headers()["Expires"], (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(http::HeaderGet(w.Headers(), "Content-Disposition"), "xSet-Cookie: y");
}

}  // namespace
}  // namespace vorerero::cmd
