#include "pkg/hash/reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "pkg/hash/part_reader.h"

namespace vorerero::hash {
namespace {

const std::string kContent = "hello, world";  // 12 bytes

std::string hexMD5(std::string_view s) { return encoding::HexEncode(digest::MD5(s)); }
std::string hexSHA256(std::string_view s) { return encoding::HexEncode(digest::SHA256(s)); }

struct Drained {
  std::string data;
  Error err;  // the error that ended the stream; empty for a clean end
};

// Reads in small chunks so that the end of the stream arrives on its own read.
Drained drain(io::Reader& r) {
  Drained out;
  char buf[5];
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      out.err = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.data.append(buf, *n);
  }
}

enum class Want { kOK, kBadDigest, kSHA256Mismatch, kShort, kLong };

struct VerifyCase {
  const char* name;
  std::string source;
  int64_t size;
  std::string md5;
  std::string sha256;
  Want want;
  std::string wantData;  // bytes delivered before the end
};

TEST(HashReaderTest, VerifiesDigestsAndLength) {
  const std::string goodMD5 = hexMD5(kContent);
  const std::string goodSHA = hexSHA256(kContent);
  const std::string wrongMD5 = hexMD5("other");
  const std::string wrongSHA = hexSHA256("other");
  std::string upperMD5 = goodMD5;
  for (char& c : upperMD5) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const VerifyCase cases[] = {
      {"no digests", kContent, 12, "", "", Want::kOK, kContent},
      {"both digests match", kContent, 12, goodMD5, goodSHA, Want::kOK, kContent},
      {"upper-case md5", kContent, 12, upperMD5, "", Want::kOK, kContent},
      {"unknown size", kContent, -1, goodMD5, "", Want::kOK, kContent},
      {"wrong md5", kContent, 12, wrongMD5, "", Want::kBadDigest, kContent},
      {"wrong sha256", kContent, 12, goodMD5, wrongSHA, Want::kSHA256Mismatch, kContent},
      {"both wrong: sha256 first", kContent, 12, wrongMD5, wrongSHA, Want::kSHA256Mismatch, kContent},
      {"short body", kContent.substr(0, 10), 12, "", "", Want::kShort, kContent.substr(0, 10)},
      {"short body with its own md5", kContent.substr(0, 10), 12, hexMD5(kContent.substr(0, 10)), "", Want::kShort,
       kContent.substr(0, 10)},
      {"long body", kContent, 4, "", "", Want::kLong, kContent.substr(0, 4)},
      {"long body, md5 of the declared prefix", kContent, 4, hexMD5(kContent.substr(0, 4)), "", Want::kLong,
       kContent.substr(0, 4)},
      {"empty body", "", 0, hexMD5(""), "", Want::kOK, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    io::StringReader src(c.source);
    auto r = Reader::New(src, c.size, c.md5, c.sha256, -1);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    Drained got = drain(**r);
    EXPECT_EQ(got.data, c.wantData);
    switch (c.want) {
      case Want::kOK:
        EXPECT_FALSE(got.err) << got.err.Message();
        break;
      case Want::kBadDigest: {
        const auto* bd = errors::As<BadDigest>(got.err);
        ASSERT_NE(bd, nullptr) << got.err.Message();
        EXPECT_EQ(bd->ExpectedMD5, c.md5);
        EXPECT_EQ(bd->CalculatedMD5, hexMD5(c.wantData));
        break;
      }
      case Want::kSHA256Mismatch: {
        const auto* sm = errors::As<SHA256Mismatch>(got.err);
        ASSERT_NE(sm, nullptr) << got.err.Message();
        EXPECT_EQ(sm->ExpectedSHA256, c.sha256);
        EXPECT_EQ(sm->CalculatedSHA256, hexSHA256(c.wantData));
        break;
      }
      case Want::kShort:
        EXPECT_EQ(got.err, io::ErrUnexpectedEOF) << got.err.Message();
        break;
      case Want::kLong:
        EXPECT_EQ(got.err, ErrTooMuchData) << got.err.Message();
        break;
    }
    // The digests cover exactly the bytes delivered.
    EXPECT_EQ((*r)->MD5Current(), digest::MD5(c.wantData));
    // The end is reported again, with the same outcome.
    auto again = (*r)->Read(std::span<char>());
    EXPECT_TRUE(again.has_value());
    char one;
    auto last = (*r)->Read(std::span<char>(&one, 1));
    EXPECT_EQ(last.has_value(), c.want == Want::kOK);
    if (!last) {
      EXPECT_EQ(last.error().Message(), got.err.Message());
    }
  }
}

TEST(HashReaderTest, RefusesNestingAndBadHex) {
  io::StringReader src(kContent);
  auto inner = Reader::New(src, -1, "", "", -1);
  ASSERT_TRUE(inner.has_value());
  auto nested = Reader::New(**inner, -1, "", "", -1);
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error(), ErrNestedReader);
  EXPECT_EQ(nested.error().Message(), "Nesting of Reader detected, not allowed");

  auto oddMD5 = Reader::New(src, -1, "abc", "", -1);
  ASSERT_FALSE(oddMD5.has_value());
  const auto* bd = errors::As<BadDigest>(oddMD5.error());
  ASSERT_NE(bd, nullptr);
  EXPECT_TRUE(bd->ExpectedMD5.empty() && bd->CalculatedMD5.empty());

  auto badSHA = Reader::New(src, -1, "", "zz", -1);
  ASSERT_FALSE(badSHA.has_value());
  const auto* sm = errors::As<SHA256Mismatch>(badSHA.error());
  ASSERT_NE(sm, nullptr);
  EXPECT_TRUE(sm->ExpectedSHA256.empty() && sm->CalculatedSHA256.empty());
}

TEST(HashReaderTest, AccessorsAndMessages) {
  io::StringReader src(kContent);
  std::string md5 = hexMD5(kContent);
  auto r = Reader::New(src, 12, md5, hexSHA256(kContent), 40);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->Size(), 12);
  EXPECT_EQ((*r)->ActualSize(), 40);
  EXPECT_EQ((*r)->MD5(), digest::MD5(kContent));
  EXPECT_EQ((*r)->MD5HexString(), md5);
  EXPECT_EQ((*r)->SHA256HexString(), hexSHA256(kContent));
  EXPECT_EQ((*r)->MD5Base64String(), encoding::Base64Encode(digest::MD5(kContent)));

  // Replacing the source keeps the digest running across both sources.
  char buf[6];
  ASSERT_EQ((*r)->Read(buf).value(), 6u);
  io::StringReader rest(kContent.substr(6));
  (*r)->SetSrc(rest);
  EXPECT_EQ(&(*r)->Src(), &rest);
  EXPECT_EQ(drain(**r).err, Error());

  EXPECT_EQ(Error(BadDigest{"a", "b"}).Message(), "Bad digest: Expected a is not valid with what we calculated b");
  EXPECT_EQ(Error(SHA256Mismatch{"a", "b"}).Message(), "Bad sha256: Expected a is not valid with what we calculated b");
}

TEST(PartReaderTest, FeedsDigestUnchanged) {
  io::StringReader src(kContent);
  digest::Hasher h(digest::Algorithm::kMD5);
  PartReader r(src, h);
  Drained got = drain(r);
  EXPECT_EQ(got.data, kContent);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(h.Sum(), digest::MD5(kContent));
}

}  // namespace
}  // namespace vorerero::hash
