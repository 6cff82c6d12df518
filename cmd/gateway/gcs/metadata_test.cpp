/*
 * Checks the page token byte by byte and the metadata conversions in both directions. The token
 * cases decode the result and compare it with a header written out by hand plus the name. The
 * metadata cases start from service attributes, then from upload metadata, and end by feeding
 * converted attributes back through the other function.
 */
#include "cmd/gateway/gcs/metadata.h"

#include <gtest/gtest.h>

#include "pkg/base/encoding.h"
#include "s3client/pkg/http/date.h"

namespace vorerero::cmd::gcs {
namespace {

TEST(PageTokenTest, VarintLengthsAndTheName) {
  // The token's bytes here are 0x0A, the length 3 and the three letters.
  EXPECT_EQ(toGCSPageToken("abc"), "CgNhYmM=");
  struct Case {
    size_t length;
    std::string head;
  };
  // 127 is the last length that fits one byte and 128 the first that needs two; 1024 is 8 times
  // 128, hence 0x80, 0x08. The empty name's head is given an explicit size because a plain literal
  // would end at its zero byte.
  const Case cases[] = {
      {0, std::string("\x0a\x00", 2)}, {127, "\x0a\x7f"},      {128, "\x0a\x80\x01"},
      {300, "\x0a\xac\x02"},           {1024, "\x0a\x80\x08"},
  };
  for (const Case& c : cases) {
    const std::string name(c.length, 'n');
    auto raw = encoding::Base64Decode(toGCSPageToken(name));
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, c.head + name) << c.length;
  }
}

TEST(MetadataTest, ServiceAttributesToObjectInfo) {
  ObjectAttrs a;
  a.Bucket = "b";
  a.Name = "o";
  a.Size = 5;
  // Unset content attributes must add no blank headers.
  EXPECT_TRUE(fromGCSAttrsToObjectInfo(a).UserDefined.empty());
  EXPECT_EQ(fromGCSAttrsToObjectInfo(a).ETag, "0-1");
  // The largest 32-bit checksum must come out as an unsigned decimal.
  a.CRC32C = 4294967295u;
  a.Attrs.ContentType = "text/plain";
  a.Attrs.CacheControl = "no-cache";
  a.Attrs.Metadata = {{"x-goog-meta-a", "1"}, {"color", "red"}, {"expires", "Wed, 21 Oct 2026 07:28:00 GMT"}};
  ObjectInfo oi = fromGCSAttrsToObjectInfo(a);
  EXPECT_EQ(oi.ETag, "4294967295-1");
  EXPECT_EQ(oi.ContentType, "text/plain");
  EXPECT_EQ(oi.UserDefined.at("X-Amz-Meta-A"), "1");
  EXPECT_EQ(oi.UserDefined.at("Color"), "red");
  EXPECT_EQ(oi.UserDefined.at("Content-Type"), "text/plain");
  EXPECT_EQ(oi.UserDefined.at("Cache-Control"), "no-cache");
  // The lower-case "expires" is recognised after canonicalisation and moves to its own field.
  EXPECT_EQ(oi.UserDefined.count("Expires"), 0u);
  EXPECT_EQ(oi.Expires, *s3client::http::ParseHTTPDate("Wed, 21 Oct 2026 07:28:00 GMT"));
  a.Attrs.Metadata = {{"Expires", "not a date"}};
  oi = fromGCSAttrsToObjectInfo(a);
  // A bad date leaves the default time and does not fall back to a custom key.
  EXPECT_EQ(oi.Expires, Time{});
  EXPECT_EQ(oi.UserDefined.count("Expires"), 0u);
}

TEST(MetadataTest, ObjectMetadataToUploadAttributesAndBack) {
  Metadata m{{"x-amz-meta-color", "blue"},
             {"Content-Type", "image/png"},
             {"content-encoding", "gzip"},
             {"Cache-Control", "max-age=1"},
             {"Content-Disposition", "inline"},
             {"Content-Language", "de"},
             {"Expires", "Wed, 21 Oct 2026 07:28:00 GMT"},
             {"X-Other", "dropped"}};
  WritableAttrs a = applyMetadataToGCSAttrs(m);
  // Comparing the whole map also shows that "Expires" and "X-Other" were dropped.
  EXPECT_EQ(a.Metadata, (std::map<std::string, std::string>{{"x-goog-meta-Color", "blue"}}));
  EXPECT_EQ(a.ContentType, "image/png");
  EXPECT_EQ(a.ContentEncoding, "gzip");
  EXPECT_EQ(a.CacheControl, "max-age=1");
  EXPECT_EQ(a.ContentDisposition, "inline");
  EXPECT_EQ(a.ContentLanguage, "de");
  ObjectAttrs stored;
  stored.Attrs = a;
  EXPECT_EQ(fromGCSAttrsToObjectInfo(stored).UserDefined.at("X-Amz-Meta-Color"), "blue");
}

}  // namespace
}  // namespace vorerero::cmd::gcs
