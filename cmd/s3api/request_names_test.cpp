/*
 * Runs checkRequestNames over whole requests and compares the code of the first refusal. A table
 * covers the route names, the query, the copy source and repeated headers, each case built into a
 * request by one helper; a second test covers routes that carry no bucket or object.
 */
#include "cmd/s3api/request_names.h"

#include <gtest/gtest.h>

namespace vorerero::cmd {
namespace {

// One request and the code it should earn; an empty object stands for a route without a key.
struct Case {
  const char* name;
  std::string bucket, object, query;
  http::Header header;
  APIErrorCode want;
};

// The query goes in raw, so the cases also exercise its unescaping: "pre%66ix" becomes a second
// "prefix".
http::Request request(const Case& c) {
  http::Request r;
  r.Method = "GET";
  r.URL.RawQuery = c.query;
  r.Header = c.header;
  r.Vars["bucket"] = c.bucket;
  // Left unset rather than set empty, because the key check runs only when the route has an
  // "object" entry.
  if (!c.object.empty()) r.Vars["object"] = c.object;
  return r;
}

// Built by count, since a "\0" literal converted to a string would stop at the NUL and come out
// empty.
const std::string nul(1, '\0');

// Most cases break one rule only, so the expected code shows which check answered. The length
// limit is tested on both sides: a key of 1024 bytes passes and one of 1025 is ErrKeyTooLong.
TEST(RequestNames, EveryEntryOfANameIsChecked) {
  const Case cases[] = {
      {"plain", "b", "pub/a.jpg", "versionId=v1", {}, ErrNone},
      {"CR and LF are valid key text", "b", "line\r\nbreak", "", {}, ErrNone},
      {"key of 1024 bytes", "b", std::string(1024, 'k'), "", {}, ErrNone},
      {"multi-byte UTF-8", "b", "caf\xc3\xa9/\xf0\x9f\x98\x80", "prefix=caf%C3%A9", {}, ErrNone},
      {"NUL in key", "b", "protected.txt" + nul + ".jpg", "", {}, ErrInvalidObjectKey},
      {"invalid UTF-8 in key", "b", "a\xff", "", {}, ErrInvalidObjectKey},
      {"overlong form in key", "b", "a\xc0\xaf", "", {}, ErrInvalidObjectKey},
      {"surrogate in key", "b", "a\xed\xa0\x80", "", {}, ErrInvalidObjectKey},
      {"key of 1025 bytes", "b", std::string(1025, 'k'), "", {}, ErrKeyTooLong},
      {"NUL in bucket", "b" + nul + "zz", "k", "", {}, ErrInvalidBucketName},
      {"invalid UTF-8 in bucket", "b\xfe", "", "", {}, ErrInvalidBucketName},
      {"NUL in prefix", "b", "", "list-type=2&prefix=a%00b", {}, ErrInvalidQueryText},
      {"invalid UTF-8 in marker", "b", "", "marker=%FF", {}, ErrInvalidQueryText},
      {"NUL in upload id", "b", "k", "uploadId=u%00", {}, ErrInvalidQueryText},
      {"NUL in a query key", "b", "", "pre%00fix=a", {}, ErrInvalidQueryText},
      {"repeated prefix", "b", "", "list-type=2&prefix=&prefix=public/", {}, ErrRepeatedQueryParameter},
      {"repeated under two escapings", "b", "", "prefix=a&pre%66ix=b", {}, ErrRepeatedQueryParameter},
      {"repeated without values", "b", "k", "uploads&uploads", {}, ErrRepeatedQueryParameter},
      {"copy source", "b", "k", "", {{"X-Amz-Copy-Source", {"src/a%20b?versionId=v"}}}, ErrNone},
      {"NUL in copy source key", "b", "k", "", {{"X-Amz-Copy-Source", {"b/protected.txt%00"}}}, ErrInvalidObjectKey},
      {"NUL in copy source bucket", "b", "k", "", {{"X-Amz-Copy-Source", {"/b%00zz/k"}}}, ErrInvalidBucketName},
      {"NUL in copy source version",
       "b",
       "k",
       "",
       {{"X-Amz-Copy-Source", {"b/k?versionId=v%00"}}},
       ErrInvalidQueryText},
      {"long copy source key", "b", "k", "", {{"X-Amz-Copy-Source", {"b/" + std::string(1025, 'k')}}}, ErrKeyTooLong},
      {"repeated copy source",
       "b",
       "k",
       "",
       {{"X-Amz-Copy-Source", {"b/pub/a.jpg", "b/secret"}}},
       ErrRepeatedConditionHeader},
      {"repeated metadata directive",
       "b",
       "k",
       "",
       {{"X-Amz-Metadata-Directive", {"COPY", "REPLACE"}}},
       ErrRepeatedConditionHeader},
      {"repeated storage class",
       "b",
       "k",
       "",
       {{"X-Amz-Storage-Class", {"STANDARD", "STANDARD"}}},
       ErrRepeatedConditionHeader},
      // Clients repeat headers that no condition reads; those pass.
      {"repeated other headers", "b", "k", "", {{"Accept", {"a", "b"}}, {"X-Amz-Meta-A", {"1", "2"}}}, ErrNone},
  };
  // The failure message uses the case's name, as the inputs may hold NUL or invalid bytes.
  for (const auto& c : cases) {
    EXPECT_EQ(checkRequestNames(request(c)), c.want) << c.name;
  }
}

// With no Vars at all the bucket reads as empty text and passes, while the query rules still
// apply.
TEST(RequestNames, RouteWithoutNames) {
  http::Request r;
  r.URL.RawQuery = "x-id=ListBuckets";
  EXPECT_EQ(checkRequestNames(r), ErrNone);
  r.URL.RawQuery = "a=1&a=2";
  EXPECT_EQ(checkRequestNames(r), ErrRepeatedQueryParameter);
}

}  // namespace
}  // namespace vorerero::cmd
