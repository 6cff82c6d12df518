/*
 * Pins the record names and the exact JSON text, since records already stored must stay readable,
 * and checks which upload IDs and part names are refused.
 */
#include "cmd/gateway/azure/multipart_records.h"

#include <gtest/gtest.h>

#include "cmd/errors/object_api_errors.h"

namespace vorerero::cmd::azure {
namespace {

TEST(MultipartRecordsTest, NamesPerUploadAndObject) {
  const std::string prefix = getAzureMetadataPartPrefix("0123456789abcdef", "obj");
  EXPECT_EQ(prefix,
            "vorerero.sys.tmp/multipart/v1/"
            "0123456789abcdef.772a5fb04f9bad38681a2f56ddfdbd6a15185753df8dcc029788d02bf3b6825b");
  EXPECT_NE(prefix, getAzureMetadataPartPrefix("0123456789abcdef", "other"));
  EXPECT_EQ(getAzureMetadataObjectName("obj", "0123456789abcdef"), prefix + "/azure.json");
  EXPECT_EQ(getAzureMetadataPartName("obj", "0123456789abcdef", 12), prefix + "/12");
  EXPECT_EQ(parseAzurePart(prefix + "/12", prefix), 12);
  // "0" is all digits but not above zero, while "x" fails the digit test.
  EXPECT_FALSE(parseAzurePart(prefix + "/0", prefix));
  EXPECT_FALSE(parseAzurePart(prefix + "/x", prefix));
}

TEST(MultipartRecordsTest, UploadIDs) {
  auto id = getAzureUploadID();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 16u);
  // An Error converts to true when it holds a failure, so false here means that the ID was
  // accepted.
  EXPECT_FALSE(checkAzureUploadID(*id));
  EXPECT_FALSE(checkAzureUploadID("0123456789ABCDEF"));
  // In order: empty, 15 digits, 16 characters with a "g" that is no hex digit, and 17 digits.
  for (const char* bad : {"", "0123456789abcde", "0123456789abcdeg", "0123456789abcdef0"}) {
    Error err = checkAzureUploadID(bad);
    EXPECT_NE(errors::As<MalformedUploadID>(err), nullptr) << bad;
  }
}

TEST(MultipartRecordsTest, JSONForms) {
  EXPECT_EQ(encodeUploadRecord({.Name = "o", .Metadata = {}}), R"({"name":"o","metadata":null})");
  // The keys go in as "b" then "X-Amz-Meta-A" and come out reversed, because "X" (0x58) sorts
  // before "b" (0x62) in byte order.
  EXPECT_EQ(encodeUploadRecord({.Name = "o", .Metadata = {{"b", "2"}, {"X-Amz-Meta-A", "1"}}}),
            R"({"name":"o","metadata":{"X-Amz-Meta-A":"1","b":"2"}})");
  partMetadataV1 p{.Version = "1", .Size = 104857601, .BlockIDs = {"x", "y"}, .ETag = "e"};
  EXPECT_EQ(encodePartRecord(p), R"({"version":"1","Size":104857601,"blockIDs":["x","y"],"etag":"e"})");
  // An empty block list must be written as null, not as [].
  EXPECT_EQ(encodePartRecord({.Version = "1", .Size = 0, .BlockIDs = {}, .ETag = "e"}),
            R"({"version":"1","Size":0,"blockIDs":null,"etag":"e"})");
  // The round trip shows that the decoder looks for the same key spellings the encoder writes.
  auto back = decodePartRecord(encodePartRecord(p));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->BlockIDs, p.BlockIDs);
  EXPECT_EQ(back->Size, p.Size);
  auto upload = decodeUploadRecord(R"({"name":"o","metadata":{"k":"v"}})");
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->Metadata.at("k"), "v");
  // Broken JSON makes the parser throw inside the decoder, and the caller sees an error result.
  EXPECT_FALSE(decodePartRecord("{"));
}

}  // namespace
}  // namespace vorerero::cmd::azure
