// Version ids, the stored form of a segment's configuration, and the
// sizes an instance reports.
#include "pkg/objectregistry/records.h"

#include <gtest/gtest.h>

#include "pkg/objectregistry/errors.h"
#include "pkg/objectregistry/version_id.h"

namespace vorerero::objectregistry {
namespace {

// The id holds the time's eight bytes, lowest first, without padding: 1600000000000000000 is
// 0x16345785D8A00000, so the bytes start 00 00 A0 and the text AACg. For -1 all 64 bits are set:
// ten groups of six give "_", and the last four bits, filled up with two zeros, make 60, which is
// "8".
TEST(VersionIDTest, IsTheModTimeInURLSafeBase64AndDecodesBack) {
  struct Case {
    int64_t modTime;
    std::string id;
  } cases[] = {{1600000000000000000, "AACg2IVXNBY"}, {0, "AAAAAAAAAAA"}, {-1, "__________8"}};
  for (const Case& c : cases) {
    EXPECT_EQ(generateObjectVersionID(ObjectInfo{.ModTime = c.modTime}).value_or(""), c.id);
    auto back = decodeVersionID(c.id);
    ASSERT_TRUE(back) << c.id;
    EXPECT_EQ(*back, c.modTime);
  }
}

TEST(VersionIDTest, TextThatIsNotEightBytesOfBase64FailsToDecode) {
  EXPECT_EQ(decodeVersionID("AAAAAA").error(), ErrInvalidModTime);  // 4 bytes
  // These are refused as base64, hence a different error from the one for a wrong length: +
  // belongs to the standard alphabet, and = is padding, which the ids do not carry.
  for (const char* bad : {"A", "!!", "AAAAAAAAAA+", "AAAAAAAAAAA="}) {
    auto r = decodeVersionID(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error(), ErrInvalidModTime) << bad;
  }
}

TEST(SegmentConfigTest, IsStoredWithOnlyTheMembersItHasAndReadsBack) {
  EXPECT_EQ(SegmentConfigJSON({}), R"({"Dispersal":0})");
  // ContentKey is given an explicit length because its first byte is NUL, where a plain literal
  // would end.
  SegmentConfig full{
      .Dispersal = DispersalMethod::Kolvi,
      .Tarnel = TarnelConfig{.K = 4, .M = 2, .Profile = 1, .DiscardDataShards = true, .Coder = "\x01\x02"},
      .Encryption = EncryptionConfig{.Cipher = "AES",
                                     .MasterKeyID = "k",
                                     .MasterKeySource = "s",
                                     .ContentKey = std::string("\0\xff", 2),
                                     .Parts = {{1, 10}, {2, 20}}}};
  const std::string text = SegmentConfigJSON(full);
  EXPECT_NE(text.find(R"("Coder":"AQI=")"), std::string::npos) << text;
  auto back = ParseSegmentConfig(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, full);
  // One case for each kind of check: the root's type, a number's type, the base64 text and the
  // Parts array.
  for (const char* bad :
       {"[]", "{\"Dispersal\":\"x\"}", "{\"Tarnel\":{\"Coder\":\"!\"}}", "{\"Encryption\":{\"Parts\":3}}"})
    EXPECT_FALSE(ParseSegmentConfig(bad)) << bad;
  EXPECT_EQ(String(DispersalMethod::Replication), "replication");
}

TEST(SegmentInstanceTest, ActualSizeIsTheSegmentsOrTheSumOfTheEncryptedParts) {
  SegmentInstance plain{.Segment = std::make_shared<Segment>(Segment{.Size = 5})};
  EXPECT_EQ(plain.ActualSize().value_or(-1), 5);
  // The copy keeps its Segment of size 5, so the 30 below shows that the parts take precedence.
  SegmentInstance encrypted = plain;
  encrypted.Config.Encryption = EncryptionConfig{.Parts = {{1, 10}, {2, 20}}};
  EXPECT_EQ(encrypted.ActualSize().value_or(-1), 30);
  EXPECT_FALSE(SegmentInstance{}.ActualSize());  // the segment is not loaded
}

}  // namespace
}  // namespace vorerero::objectregistry
