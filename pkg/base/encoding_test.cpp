/*
 * Runs the codecs both ways over known pairs, then checks the choice of alphabet and padding, and
 * last the inputs a strict decoder must refuse. The vectors grow by one byte at a time, so each
 * possible tail length of a group is met.
 */
#include "pkg/base/encoding.h"

#include <gtest/gtest.h>

namespace vorerero::encoding {
namespace {

struct Vector {
  std::string plain, encoded;
};

// RFC 4648 section 10.
TEST(EncodingTest, Rfc4648Vectors) {
  const Vector base64[] = {{"", ""},
                           {"f", "Zg=="},
                           {"fo", "Zm8="},
                           {"foo", "Zm9v"},
                           {"foob", "Zm9vYg=="},
                           {"fooba", "Zm9vYmE="},
                           {"foobar", "Zm9vYmFy"}};
  for (const auto& v : base64) {
    EXPECT_EQ(Base64Encode(v.plain), v.encoded);
    EXPECT_EQ(Base64Decode(v.encoded).value(), v.plain);
  }
  const Vector base32hex[] = {{"", ""},
                              {"f", "CO======"},
                              {"fo", "CPNG===="},
                              {"foo", "CPNMU==="},
                              {"foob", "CPNMUOG="},
                              {"fooba", "CPNMUOJ1"},
                              {"foobar", "CPNMUOJ1E8======"}};
  for (const auto& v : base32hex) {
    EXPECT_EQ(Base32HexEncode(v.plain), v.encoded);
    EXPECT_EQ(Base32HexDecode(v.encoded).value(), v.plain);
    // Cuts the padding off to get the raw form; with no '=' find gives npos and the whole text is
    // kept.
    std::string raw = v.encoded.substr(0, v.encoded.find('='));
    EXPECT_EQ(Base32HexEncode(v.plain, Padding::kRaw), raw);
    EXPECT_EQ(Base32HexDecode(raw, Padding::kRaw).value(), v.plain);
  }
  // The explicit length keeps the leading zero byte, at which a plain C string would end.
  const Vector hex[] = {{"", ""}, {std::string("\x00\xff\x10", 3), "00ff10"}};
  for (const auto& v : hex) {
    EXPECT_EQ(HexEncode(v.plain), v.encoded);
    EXPECT_EQ(HexDecode(v.encoded).value(), v.plain);
  }
  EXPECT_EQ(HexDecode("00FF10").value(), std::string("\x00\xff\x10", 3));
}

TEST(EncodingTest, UrlAlphabetAndRawPadding) {
  // These bits split into 62, 63, 62, 63, the only two values on which the base64 alphabets
  // differ.
  std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(Base64Encode(bytes), "+/+/");
  EXPECT_EQ(Base64Encode(bytes, Base64Alphabet::kURL), "-_-_");
  EXPECT_EQ(Base64Encode("f", Base64Alphabet::kURL, Padding::kRaw), "Zg");
  EXPECT_EQ(Base64Decode("Zg", Base64Alphabet::kURL, Padding::kRaw).value(), "f");
}

TEST(EncodingTest, RejectsMalformedInput) {
  // In order: length not a multiple of four, a lone character, nonzero trailing bits, a foreign
  // character, the URL alphabet, and padding in mid-text.
  const char* bad_base64[] = {"Zg=", "Z===", "Zh==", "Zm9v!A==", "-_-_", "Zg==Zg=="};
  for (const char* s : bad_base64) EXPECT_FALSE(Base64Decode(s)) << s;
  EXPECT_FALSE(Base64Decode("+/+/", Base64Alphabet::kURL));
  EXPECT_FALSE(Base64Decode("Zg==", Base64Alphabet::kStd, Padding::kRaw));
  // In order: a lone character, seven characters, lower case, 'W' just past the alphabet's end,
  // and a short last group.
  const char* bad_base32[] = {"C=======", "CO=====", "cpng====", "CPNGW===", "CPNMUOJ1E8====="};
  for (const char* s : bad_base32) EXPECT_FALSE(Base32HexDecode(s)) << s;
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

}  // namespace
}  // namespace vorerero::encoding
