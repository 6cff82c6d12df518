/*
 * Checks the name translation in both directions, the refusal of names that could not be read
 * back, and the order in which ETag sources are tried.
 */
#include "cmd/gateway/azure/metadata.h"

#include <gtest/gtest.h>

#include "cmd/errors/object_api_errors.h"

namespace vorerero::cmd::azure {
namespace {

TEST(S3MetaToAzurePropertiesTest, EncodesNamesAndTakesProperties) {
  auto p = s3MetaToAzureProperties({{"x-amz-meta-a_b-c", "1"},
                                    {"X-Amz-Meta-my-key_x", "2"},
                                    {"content-type", "text/plain"},
                                    {"Content-Md5", "md5"},
                                    {"Cache-Control", "no-cache"},
                                    {"Content-Length", "12"},
                                    {"X-Other", "dropped"}});
  ASSERT_TRUE(p);
  // Canonical form capitalizes after "-" but not after "_", so "my-key_x" becomes "My-Key_x" and
  // is then stored as "My_Key__x".
  EXPECT_EQ(p->Metadata, (BlobMetadata{{"A__b_C", "1"}, {"My_Key__x", "2"}}));
  EXPECT_EQ(p->Content.ContentType, "text/plain");
  EXPECT_EQ(p->Content.ContentMD5, "md5");
  EXPECT_EQ(p->Content.CacheControl, "no-cache");
  EXPECT_EQ(p->Content.ContentLength, 12);
}

TEST(S3MetaToAzurePropertiesTest, DoubleHyphenIsUnsupported) {
  // "X--Other" is no user metadata and would be dropped, yet it fails the call too, because the
  // check runs over all keys first.
  for (const char* key : {"x-amz-meta-a--b", "X--Other"}) {
    auto p = s3MetaToAzureProperties({{key, "v"}});
    ASSERT_FALSE(p) << key;
    EXPECT_NE(errors::As<UnsupportedMetadata>(p.error()), nullptr) << key;
  }
}

TEST(AzurePropertiesToS3MetaTest, DecodesLowerCaseNames) {
  ContentProperties props;
  props.ContentType = "text/plain";
  props.ContentMD5 = "md5";
  props.ContentLength = 3;
  Metadata m = azurePropertiesToS3Meta({{"a__b_c", "1"}, {"my_key__x", "2"}}, props);
  EXPECT_EQ(m.at("X-Amz-Meta-A_b-C"), "1");
  // "my_key__x" splits at "__" into "my_key" and "x"; the first turns into "my-key" and "_" joins
  // them.
  EXPECT_EQ(m.at("X-Amz-Meta-My-Key_x"), "2");
  EXPECT_EQ(m.at("Content-Type"), "text/plain");
  EXPECT_EQ(m.at("Content-MD5"), "md5");
  EXPECT_EQ(m.at("Content-Length"), "3");
  EXPECT_FALSE(m.contains("Content-Encoding"));
}

TEST(AzureETagTest, Rules) {
  // The same map serves all the calls below, so each one sees what the earlier ones left in it.
  BlobMetadata meta{{"md5sum", "0123"}, {"x", "y"}};
  // Content-MD5 wins and leaves md5sum alone.
  EXPECT_EQ(azureETag("\"0x8D\"", "AAEC", &meta), "000102");
  EXPECT_TRUE(meta.contains("md5sum"));
  // Undecodable Content-MD5: the service's Etag.
  EXPECT_EQ(azureETag("\"0x8D\"", "!!", &meta), "0x8D-1");
  // No Content-MD5: md5sum, removed from the metadata.
  EXPECT_EQ(azureETag("\"0x8D\"", "", &meta), "0123");
  EXPECT_FALSE(meta.contains("md5sum"));
  // The call before took "md5sum" out, so the same arguments now fall through to the service's
  // Etag.
  EXPECT_EQ(azureETag("\"0x8D\"", "", &meta), "0x8D-1");
}

}  // namespace
}  // namespace vorerero::cmd::azure
