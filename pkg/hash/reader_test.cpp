/*
 * Drives the verifying reader from in-memory sources and checks which bytes arrive, which error
 * ends the stream and whether that outcome lasts. Two tables cover two kinds of consumer: one
 * drains until a read gives nothing, the other stops exactly at the declared size. Further tests
 * cover refusals at construction, a source swapped midway, the error texts and the digest feeding
 * of PartReader. Each table case builds its own source and reader, so no state passes between
 * cases.
 */
#include "pkg/hash/reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "pkg/hash/part_reader.h"

namespace vorerero::hash {
namespace {

// Read five bytes at a time this arrives as 5, 5 and 2, which the expected prefixes below rely on.
const std::string kContent = "hello, world";  // 12 bytes

std::string hexMD5(std::string_view s) { return encoding::HexEncode(digest::MD5(s)); }
std::string hexSHA256(std::string_view s) { return encoding::HexEncode(digest::SHA256(s)); }

// Bytes of a failed read are left out of data, since the reader gives an error in place of a
// count.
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
    // The buffer is never empty, so zero can only mean the end.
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
  std::string wantData;  // bytes delivered before the end (drain reads 5 at a time)
};

TEST(HashReaderTest, VerifiesDigestsAndLength) {
  const std::string goodMD5 = hexMD5(kContent);
  const std::string goodSHA = hexSHA256(kContent);
  const std::string wrongMD5 = hexMD5("other");
  const std::string wrongSHA = hexSHA256("other");
  std::string upperMD5 = goodMD5;
  for (char& c : upperMD5) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // With 12 declared, a wrong digest turns the third read into an error, so 10 bytes are
  // delivered. With size -1 the mismatch surfaces only on the read that gives nothing, after all
  // 12. With 4 declared the first read is capped at 4 and a matching prefix digest passes; the
  // next read probes the source, finds a fifth byte and fails. A short body fails on length before
  // its digest is looked at.
  const VerifyCase cases[] = {
      {"no digests", kContent, 12, "", "", Want::kOK, kContent},
      {"both digests match", kContent, 12, goodMD5, goodSHA, Want::kOK, kContent},
      {"upper-case md5", kContent, 12, upperMD5, "", Want::kOK, kContent},
      {"unknown size", kContent, -1, goodMD5, "", Want::kOK, kContent},
      // The read that reaches the declared size fails: its two bytes are
      // not delivered.
      {"wrong md5", kContent, 12, wrongMD5, "", Want::kBadDigest, kContent.substr(0, 10)},
      {"wrong sha256", kContent, 12, goodMD5, wrongSHA, Want::kSHA256Mismatch, kContent.substr(0, 10)},
      {"both wrong: sha256 first", kContent, 12, wrongMD5, wrongSHA, Want::kSHA256Mismatch, kContent.substr(0, 10)},
      {"wrong md5, unknown size", kContent, -1, wrongMD5, "", Want::kBadDigest, kContent},
      {"short body", kContent.substr(0, 10), 12, "", "", Want::kShort, kContent.substr(0, 10)},
      {"short body with its own md5", kContent.substr(0, 10), 12, hexMD5(kContent.substr(0, 10)), "", Want::kShort,
       kContent.substr(0, 10)},
      {"short body, md5 of the whole", kContent.substr(0, 10), 12, goodMD5, "", Want::kShort, kContent.substr(0, 10)},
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
    // What was taken from the source, delivered or not.
    const std::string consumed =
        c.size < 0 ? c.source : c.source.substr(0, std::min(c.source.size(), static_cast<size_t>(c.size)));
    switch (c.want) {
      case Want::kOK:
        EXPECT_FALSE(got.err) << got.err.Message();
        break;
      case Want::kBadDigest: {
        const auto* bd = errors::As<BadDigest>(got.err);
        ASSERT_NE(bd, nullptr) << got.err.Message();
        EXPECT_EQ(bd->ExpectedMD5, c.md5);
        EXPECT_EQ(bd->CalculatedMD5, hexMD5(consumed));
        break;
      }
      case Want::kSHA256Mismatch: {
        const auto* sm = errors::As<SHA256Mismatch>(got.err);
        ASSERT_NE(sm, nullptr) << got.err.Message();
        EXPECT_EQ(sm->ExpectedSHA256, c.sha256);
        EXPECT_EQ(sm->CalculatedSHA256, hexSHA256(consumed));
        break;
      }
      case Want::kShort:
        EXPECT_EQ(got.err, io::ErrUnexpectedEOF) << got.err.Message();
        break;
      case Want::kLong:
        EXPECT_EQ(got.err, ErrTooMuchData) << got.err.Message();
        break;
    }
    // The digests cover exactly the bytes taken from the source.
    EXPECT_EQ((*r)->MD5Current(), digest::MD5(consumed));
    // The end is reported again, with the same outcome.
    auto again = (*r)->Read(std::span<char>());
    // An empty buffer gives zero even after a failure, as Read returns before it looks at any
    // state.
    EXPECT_TRUE(again.has_value());
    char one;
    auto last = (*r)->Read(std::span<char>(&one, 1));
    // After a digest mismatch at the declared size this read first probes the source, then Verify
    // compares again and gives the same error.
    EXPECT_EQ(last.has_value(), c.want == Want::kOK);
    if (!last) {
      EXPECT_EQ(last.error().Message(), got.err.Message());
    }
  }
}

// A source whose end is seen by a read that returns nothing; what trails
// the data (a checksum trailer) is known only then.
class EndAwareSource final : public io::Reader {
 public:
  explicit EndAwareSource(std::string data) : src_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override {
    auto n = src_.Read(buf);
    // A read into an empty buffer can only give zero, which says nothing about the end.
    if (n && *n == 0 && !buf.empty()) ended_ = true;
    return n;
  }
  bool Ended() const { return ended_; }

 private:
  io::StringReader src_;
  bool ended_ = false;
};

// A consumer that reads exactly the declared size and stops (as an HTTP
// client sending Content-Length bytes does) gets the verdict from its last
// read; a short body still reports itself as short.
TEST(HashReaderTest, ReadingExactlyTheDeclaredSizeVerifies) {
  const std::string wrongMD5 = hexMD5("other");
  const std::string rightCRC = Checksum(ChecksumAlgorithm::kCRC32C, kContent);
  const std::string wrongCRC = Checksum(ChecksumAlgorithm::kCRC32C, "other");
  // kTrailer makes the declared value available only after the source has ended; kHeader gives it
  // at any time.
  enum class Declared { kHeader, kTrailer };
  struct Case {
    const char* name;
    std::string source;
    std::string md5;
    std::string sha256;
    std::optional<std::string> crc;  // the declared CRC32C
    Declared from = Declared::kHeader;
    Want want;
  };
  // Where crc is set, kBadDigest means a ChecksumMismatch. The 13-byte body is caught by the read
  // that reaches byte 12, because an expected checksum makes the reader probe for the end there;
  // with digests alone this consumer would stop before the surplus showed. The 7-byte bodies give
  // 5, 2 and then an unexpected end, before any digest or checksum is compared.
  const Case cases[] = {
      {"right md5", kContent, hexMD5(kContent), "", {}, Declared::kHeader, Want::kOK},
      {"wrong md5", kContent, wrongMD5, "", {}, Declared::kHeader, Want::kBadDigest},
      {"right sha256", kContent, "", hexSHA256(kContent), {}, Declared::kHeader, Want::kOK},
      {"wrong sha256", kContent, "", hexSHA256("other"), {}, Declared::kHeader, Want::kSHA256Mismatch},
      {"right checksum", kContent, "", "", rightCRC, Declared::kHeader, Want::kOK},
      {"wrong checksum", kContent, "", "", wrongCRC, Declared::kHeader, Want::kBadDigest},
      {"right trailing checksum", kContent, "", "", rightCRC, Declared::kTrailer, Want::kOK},
      {"wrong trailing checksum", kContent, "", "", wrongCRC, Declared::kTrailer, Want::kBadDigest},
      {"checksum, body longer than declared", kContent + "!", "", "", rightCRC, Declared::kHeader, Want::kLong},
      {"short body, wrong md5", kContent.substr(0, 7), wrongMD5, "", {}, Declared::kHeader, Want::kShort},
      {"short body, wrong checksum", kContent.substr(0, 7), "", "", wrongCRC, Declared::kHeader, Want::kShort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EndAwareSource src(c.source);
    auto r = Reader::New(src, static_cast<int64_t>(kContent.size()), c.md5, c.sha256, -1);
    ASSERT_TRUE(r.has_value());
    if (c.crc) {
      (*r)->ExpectChecksum(ChecksumAlgorithm::kCRC32C, [&]() -> Result<std::string> {
        // Fails if the reader asks too early, so the right trailing checksum passes only when the
        // end was probed first.
        if (c.from == Declared::kTrailer && !src.Ended()) return Unexpected(errors::New("trailer not read yet"));
        return *c.crc;
      });
    }
    std::string got(kContent.size(), '\0');
    size_t total = 0;
    Error err;
    while (total < got.size()) {
      // For a full body this asks for 5, 5 and 2, never past the declared size, so the verdict
      // must come with the third read.
      auto n = (*r)->Read(std::span<char>(got).subspan(total, std::min<size_t>(5, got.size() - total)));
      if (!n) {
        err = n.error();
        break;
      }
      // Guards against an endless loop, since total would no longer grow.
      if (*n == 0) break;
      total += *n;
    }
    switch (c.want) {
      case Want::kOK:
        EXPECT_FALSE(err) << err.Message();
        EXPECT_EQ(total, kContent.size());
        EXPECT_FALSE((*r)->Verify());
        break;
      case Want::kBadDigest:
        // A checksum's mismatch, else the MD5's.
        EXPECT_TRUE(c.crc ? errors::As<ChecksumMismatch>(err) != nullptr : errors::As<BadDigest>(err) != nullptr)
            << err.Message();
        // Asked without another read: a checksum's verdict comes from checksumErr_, a digest's
        // from comparing again.
        EXPECT_EQ((*r)->Verify().Message(), err.Message()) << "Verify keeps the verdict";
        break;
      case Want::kSHA256Mismatch:
        EXPECT_NE(errors::As<SHA256Mismatch>(err), nullptr) << err.Message();
        break;
      case Want::kShort:
        EXPECT_EQ(err, io::ErrUnexpectedEOF) << err.Message();
        break;
      case Want::kLong:
        EXPECT_EQ(err, ErrTooMuchData) << err.Message();
        break;
    }
  }
}

// Checks that New refuses bad arguments up front; no byte is read, so src can serve several
// attempts.
TEST(HashReaderTest, RefusesNestingAndBadHex) {
  io::StringReader src(kContent);
  auto inner = Reader::New(src, -1, "", "", -1);
  ASSERT_TRUE(inner.has_value());
  auto nested = Reader::New(**inner, -1, "", "", -1);
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error(), ErrNestedReader);
  EXPECT_EQ(nested.error().Message(), "Nesting of Reader detected, not allowed");

  // Three digits cannot form whole bytes.
  auto oddMD5 = Reader::New(src, -1, "abc", "", -1);
  ASSERT_FALSE(oddMD5.has_value());
  const auto* bd = errors::As<BadDigest>(oddMD5.error());
  ASSERT_NE(bd, nullptr);
  // Empty fields tell a malformed digest from a computed mismatch, which carries both values.
  EXPECT_TRUE(bd->ExpectedMD5.empty() && bd->CalculatedMD5.empty());

  // Even in length, but z is no hex digit.
  auto badSHA = Reader::New(src, -1, "", "zz", -1);
  ASSERT_FALSE(badSHA.has_value());
  const auto* sm = errors::As<SHA256Mismatch>(badSHA.error());
  ASSERT_NE(sm, nullptr);
  EXPECT_TRUE(sm->ExpectedSHA256.empty() && sm->CalculatedSHA256.empty());
}

TEST(HashReaderTest, AccessorsAndMessages) {
  io::StringReader src(kContent);
  std::string md5 = hexMD5(kContent);
  // The actual size of 40 is only stored and handed back; the limit on reading is the 12.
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
  // Takes "hello," and leaves remaining_ at 6, just what the second source holds.
  ASSERT_EQ((*r)->Read(buf).value(), 6u);
  io::StringReader rest(kContent.substr(6));
  (*r)->SetSrc(rest);
  EXPECT_EQ(&(*r)->Src(), &rest);
  // A clean end shows that both digests ran across the swap: drain gets 5 bytes, 1 byte, then the
  // end.
  EXPECT_EQ(drain(**r).err, Error());

  EXPECT_EQ(Error(BadDigest{"a", "b"}).Message(), "Bad digest: Expected a is not valid with what we calculated b");
  EXPECT_EQ(Error(SHA256Mismatch{"a", "b"}).Message(), "Bad sha256: Expected a is not valid with what we calculated b");
}

// The reader keeps references to src and h, so both are declared before it and outlive it.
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
