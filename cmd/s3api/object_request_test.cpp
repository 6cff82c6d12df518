#include "cmd/s3api/object_request.h"

#include <gtest/gtest.h>

namespace vorerero::cmd {
namespace {

http::Request withHeader(http::Header h) {
  http::Request r;
  r.Method = "PUT";
  r.Header = std::move(h);
  return r;
}

// A protection the gateway does not give is refused on the writes that ask
// for it, so no caller is told it is in place.
TEST(UnhonouredWriteHeaders, Table) {
  struct Case {
    http::Header header;
    writeKind kind;
    APIErrorCode want;
    bool copy = false;
  };
  const Case cases[] = {
      {{}, writeKind::object, ErrNone},
      {{{"Content-Type", {"text/plain"}}, {"X-Amz-Meta-A", {"1"}}}, writeKind::object, ErrNone},
      {{{"x-amz-server-side-encryption", {"AES256"}}}, writeKind::object, ErrNotImplemented},
      {{{"X-Amz-Server-Side-Encryption-Aws-Kms-Key-Id", {"k"}}}, writeKind::object, ErrNotImplemented},
      // SSE-C is refused as an encryption method no write stores.
      {{{"X-Amz-Server-Side-Encryption-Customer-Algorithm", {"AES256"}}}, writeKind::data, ErrInvalidEncryptionMethod},
      {{{"x-amz-server-side-encryption-customer-key-md5", {"m"}}}, writeKind::object, ErrInvalidEncryptionMethod},
      {{{"X-Amz-Copy-Source-Server-Side-Encryption-Customer-Key", {"k"}}}, writeKind::data, ErrInvalidEncryptionMethod},
      {{{"X-Amz-Server-Side-Encryption", {"AES256"}}, {"X-Amz-Server-Side-Encryption-Customer-Key", {"k"}}},
       writeKind::object,
       ErrInvalidEncryptionMethod},
      {{{"X-Amz-Object-Lock-Mode", {"GOVERNANCE"}}}, writeKind::object, ErrNotImplemented},
      {{{"x-amz-object-lock-legal-hold", {"ON"}}}, writeKind::object, ErrNotImplemented},
      {{{"X-Amz-Tagging", {"a=b"}}}, writeKind::object, ErrNotImplemented},
      // The directive alone asks for no tag.
      {{{"X-Amz-Tagging-Directive", {"COPY"}}}, writeKind::object, ErrNone},
      // The data of an upload carries no tags or locks of its own.
      {{{"X-Amz-Tagging", {"a=b"}}}, writeKind::data, ErrNone},
      // A copy reads its source with the copy-source keys; its destination
      // still cannot be SSE-C, nor its source SSE-S3.
      {{{"x-amz-copy-source-server-side-encryption-customer-key", {"k"}}}, writeKind::object, ErrNone, true},
      {{{"X-Amz-Copy-Source-Server-Side-Encryption-Customer-Algorithm", {"AES256"}}}, writeKind::data, ErrNone, true},
      {{{"X-Amz-Copy-Source-Server-Side-Encryption-Customer-Key", {"k"}},
        {"X-Amz-Server-Side-Encryption-Customer-Key", {"k"}}},
       writeKind::object,
       ErrInvalidEncryptionMethod,
       true},
      {{{"X-Amz-Copy-Source-Server-Side-Encryption", {"AES256"}}}, writeKind::object, ErrNotImplemented, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unhonouredWriteHeaders(withHeader(c.header), c.kind, c.copy), c.want)
        << (c.header.empty() ? "" : c.header.begin()->first);
  }
}

TEST(WriteConditionOf, Table) {
  struct Case {
    http::Header header;
    bool offered;
    bool mustNotExist = false;
    std::optional<std::string> etag = std::nullopt;
  };
  const Case cases[] = {
      {{}, true},
      {{{"If-None-Match", {"*"}}}, true, true},
      {{{"if-none-match", {" * "}}}, true, true},
      {{{"If-Match", {"\"abc\""}}}, true, false, "abc"},
      {{{"If-Match", {"abc"}}}, true, false, "abc"},
      {{{"If-None-Match", {"*"}}, {"If-Match", {"\"abc\""}}}, true, true, "abc"},
      // S3 offers no write conditional on another ETag being absent.
      {{{"If-None-Match", {"\"abc\""}}}, false},
      {{{"If-None-Match", {"*", "*"}}}, false},
      {{{"If-Modified-Since", {"Mon, 02 Jan 2006 15:04:05 GMT"}}}, true},
  };
  for (const auto& c : cases) {
    auto got = writeConditionOf(withHeader(c.header));
    std::string name = c.header.empty() ? "" : c.header.begin()->first;
    ASSERT_EQ(got.has_value(), c.offered) << name;
    if (!got) continue;
    EXPECT_EQ(got->mustNotExist, c.mustNotExist) << name;
    EXPECT_EQ(got->etag, c.etag) << name;
  }
}

}  // namespace
}  // namespace vorerero::cmd
