/*
 * Checks how request metadata is gathered and copied, and also holds the table for the path
 * helpers of cmd/request_paths.h. The request helper builds a PUT with a fixed path, so the
 * metadata tests vary the query and headers alone. Reading a result with [] would insert a missing
 * name, so absence is tested with contains or find.
 */
#include "cmd/request_metadata.h"

#include <gtest/gtest.h>

#include <optional>

#include "cmd/request_paths.h"

namespace vorerero::cmd {
namespace {

http::Request request(std::string query, http::Header h) {
  http::Request r;
  r.Method = "PUT";
  r.URL = {"/b/k", std::move(query)};
  r.Header = std::move(h);
  return r;
}

TEST(ExtractMetadata, QueryThenHeaders) {
  auto md = extractMetadata(Context::Background(), request("content-type=image%2Fpng&x-amz-meta-a=q&cache-control=no",
                                                           {{"Content-Type", {"text/plain"}},
                                                            {"X-Amz-Meta-A", {"h"}},
                                                            {"X-Amz-Meta-Colour", {"red", "blue"}},
                                                            {"x-vorerero-meta-tag", {"t"}},
                                                            {"X-Other", {"o"}}}));
  ASSERT_TRUE(md);
  EXPECT_EQ((*md)["content-type"], "text/plain");
  EXPECT_EQ((*md)["cache-control"], "no");
  // Names compare without regard to case: the header, read after the
  // query, replaces the query's value of the same name.
  EXPECT_EQ((*md)["x-amz-meta-a"], "h");
  EXPECT_EQ((*md)["X-Amz-Meta-A"], "h");
  EXPECT_EQ(md->count("X-AMZ-META-A"), 1u);
  EXPECT_EQ((*md)["X-Amz-Meta-Colour"], "red,blue");
  EXPECT_EQ((*md)["x-vorerero-meta-tag"], "t");
  EXPECT_FALSE(md->contains("X-Other"));
  auto empty = extractMetadata(Context::Background(), request("", {}));
  // Comparing the whole map shows that the default type is the one entry an empty request yields.
  EXPECT_EQ(*empty, (Metadata{{"content-type", "application/octet-stream"}}));
}

// aws-chunked is the upload's framing: the object keeps its other codings
// and no Content-Encoding at all when none remains.
TEST(ExtractMetadata, ChunkedFramingIsNoContentCoding) {
  struct Case {
    std::string sent;
    // nullopt means no content-encoding entry at all, which differs from an entry with an empty
    // value.
    std::optional<std::string> stored;
  };
  // The rows put the framing name first, last, in the middle and in another case; "gzip,br" and
  // "identity" lack it and must come back unchanged, spacing included.
  const Case cases[] = {
      {"gzip, aws-chunked", "gzip"},     {"aws-chunked,gzip", "gzip"}, {"AWS-Chunked", std::nullopt},
      {" aws-chunked , ", std::nullopt}, {"gzip,br", "gzip,br"},       {"br, aws-chunked, gzip", "br, gzip"},
      {"identity", "identity"},
  };
  for (const auto& c : cases) {
    auto md = extractMetadata(Context::Background(), request("", {{"Content-Encoding", {c.sent}}}));
    ASSERT_TRUE(md);
    auto it = md->find("content-encoding");
    EXPECT_EQ(it == md->end() ? std::nullopt : std::optional(it->second), c.stored) << c.sent;
  }
}

TEST(ExtractMetadata, QueryTextCannotBecomeAHeaderLine) {
  // %0D%0A decodes to CR LF. The first key is valid, so its value is kept with those two
  // characters removed; the second has them inside the key and is dropped whole. The %0A in
  // content-disposition shows that standard headers are stripped as well.
  auto md =
      extractMetadata(Context::Background(), request("x-amz-meta-a=1%0D%0ASet-Cookie:%20x&x-amz-meta-b%0D%0AX-Evil=2"
                                                     "&content-disposition=a%0Ab",
                                                     {}));
  ASSERT_TRUE(md);
  EXPECT_EQ((*md)["x-amz-meta-a"], "1Set-Cookie: x");
  EXPECT_EQ((*md)["content-disposition"], "ab");
  for (const auto& [k, v] : *md) EXPECT_TRUE(http::ValidHeaderFieldName(k)) << k;
}

TEST(ExtractMetadataFromMap, NoSourceMap) {
  Metadata md;
  // The cast picks one of the two overloads, since a bare nullptr fits both.
  EXPECT_EQ(extractMetadataFromMap(Context::Background(), static_cast<const http::Header*>(nullptr), md).Message(),
            "Invalid arguments specified");
}

TEST(CopyMetadata, DirectiveRules) {
  // The encryption entries go whatever the case they were stored in, the
  // internal ones of a stored object too.
  const Metadata sources[] = {{{"X-Amz-Meta-Colour", "red"},
                               {"X-Amz-Server-Side-Encryption", "AES256"},
                               {"X-Amz-Server-Side-Encryption-Customer-Algorithm", "AES256"},
                               {"content-type", "text/plain"}},
                              {{"X-Amz-Meta-Colour", "red"},
                               {"x-amz-server-side-encryption", "AES256"},
                               {"X-AMZ-SERVER-SIDE-ENCRYPTION-CUSTOMER-KEY-MD5", "md5"},
                               {"content-type", "text/plain"}},
                              // A stored SSE-C object's seal: its copy is plaintext.
                              {{"X-Amz-Meta-Colour", "red"},
                               {"X-Vorerero-Internal-Server-Side-Encryption-Sealed-Key", "c2VhbGVk"},
                               {"X-Vorerero-Internal-Encrypted-Multipart", ""},
                               {"content-type", "text/plain"}}};
  // valid and want are independent: the invalid directive "replace" still yields the copied
  // metadata, because validation is a separate call.
  struct Case {
    std::string directive;
    bool valid;
    Metadata want;
  };
  const Metadata copied = {{"X-Amz-Meta-Colour", "red"}, {"content-type", "text/plain"}};
  const Metadata replaced = {{"X-Amz-Meta-New", "1"}, {"content-type", "application/octet-stream"}};
  // An empty directive sends the header with an empty value, which is invalid; "none" sends no
  // header, which is valid.
  const std::vector<Case> cases = {
      {"COPY", true, copied},      {"", false, copied},    {"replace", false, copied},
      {"REPLACE", true, replaced}, {"none", true, copied},  // no header at all
  };
  for (const Metadata& src : sources) {
    for (const Case& c : cases) {
      // The request brings its own X-Amz-Meta-New in each case; it must show up under REPLACE and
      // be absent from a copy.
      http::Header h = {{"X-Amz-Meta-New", {"1"}}};
      if (c.directive != "none") h["X-Amz-Metadata-Directive"] = {c.directive};
      http::Request r = request("", h);
      EXPECT_EQ(isMetadataDirectiveValid(r.Header), c.valid) << c.directive;
      auto md = getCpObjMetadataFromHeader(Context::Background(), r, src);
      ASSERT_TRUE(md);
      EXPECT_EQ(*md, c.want) << c.directive << " source " << (&src - sources);
    }
    // Each source starts with four entries and must still have them, as the erasing happens in a
    // separate map.
    EXPECT_EQ(src.size(), 4u);
  }
}

TEST(RequestPaths, Table) {
  struct Case {
    std::string path, bucket, object, version;
  };
  // In "//x" one slash is dropped, the next ends an empty bucket name, and x is the object. In the
  // row with two markers the version id stops at the second, giving "a".
  const std::vector<Case> cases = {
      {"/bucket/dir/key?versionId=7", "bucket", "dir/key", "7"},
      {"bucket", "bucket", "", ""},
      {"/bucket/key?versionId=a?versionId=b", "bucket", "key", "a"},
      {"/bucket/", "bucket", "", ""},
      {"//x", "", "x", ""},
  };
  for (const Case& c : cases) {
    BucketObjectVersion got = path2BucketAndObject(c.path);
    EXPECT_EQ(got.bucket, c.bucket) << c.path;
    EXPECT_EQ(got.object, c.object) << c.path;
    EXPECT_EQ(got.versionID, c.version) << c.path;
  }
  BucketObject bo = urlPath2BucketObjectName("/b/k?versionId=1");
  EXPECT_EQ(bo.bucket, "b");
  // Unlike path2BucketAndObject, this split leaves the version query inside the object name.
  EXPECT_EQ(bo.object, "k?versionId=1");
  // The host has the form of bucket b under the given domain, yet the path comes back unchanged.
  EXPECT_EQ(*getResource("/b/k", "b.example.com", {"example.com"}), "/b/k");
}

}  // namespace
}  // namespace vorerero::cmd
