/*
 * Tests the DARE readers, mostly through their buffer forms, against stored vectors, round trips
 * and damaged streams. The vectors fix the exact bytes for a given key, nonce, suite and sequence
 * number, so a change of format shows even when writer and reader still agree with each other. The
 * fixture seals one three-package stream in SetUp, and its helpers cut or flip copies of it,
 * leaving the original whole for the next case. The last test drives a reader directly to see when
 * packages are opened.
 */
#include "cmd/crypto/dare.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"

namespace vorerero::crypto::dare {
namespace {

// The plaintext of the vectors (tests/crypto/dare_codec.py's pattern).
std::string pattern(size_t n) {
  std::string s(n, '\0');
  // 131 is odd, so each run of 256 bytes holds every byte value once; the first two are 0x11 and
  // 0x94.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 17) & 0xff);
  return s;
}

// hex must decode to at most N bytes, as the copy does not check; a shorter value leaves zeros at
// the end.
template <size_t N>
std::array<uint8_t, N> fromHex(const std::string& hex) {
  std::array<uint8_t, N> out{};
  std::string raw = *encoding::HexDecode(hex);
  std::copy(raw.begin(), raw.end(), out.begin());
  return out;
}

nlohmann::json loadVectors() {
  std::ifstream in(std::string(VORERERO_CRYPTO_TESTDATA) + "/dare_vectors.json");
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

// Written by the independent Python codec; the C++ writer must produce the
// same bytes and read them back.
TEST(DareTest, MatchesTheIndependentCodecsVectors) {
  const nlohmann::json v = loadVectors();
  Config c{.key = fromHex<32>(v["key"])};
  c.nonce = fromHex<12>(v["nonce"]);
  // A vector file that lost entries would otherwise pass with fewer rounds of the loop, or none.
  ASSERT_EQ(v["v20"].size(), 24u);
  for (const auto& t : v["v20"]) {
    c.suite = static_cast<CipherSuite>(t["suite"].get<int>());
    c.sequenceNumber = t["seq"].get<uint32_t>();
    const std::string plain = pattern(t["size"].get<size_t>());
    auto stream = Encrypt(plain, c);
    ASSERT_TRUE(stream.has_value()) << t.dump();
    EXPECT_EQ(stream->size(), t["stored"].get<size_t>()) << t.dump();
    // The digest stands for the whole stream, so a mismatch tells that some byte differs but not
    // which.
    EXPECT_EQ(encoding::HexEncode(digest::SHA256(*stream)), t["sha256"].get<std::string>()) << t.dump();
    // Only the key, the first sequence number and the minimum version matter here; the decrypter
    // takes suite and nonce from the stream.
    auto back = Decrypt(*stream, c);
    ASSERT_TRUE(back.has_value()) << t.dump();
    EXPECT_TRUE(*back == plain) << t.dump();
  }
}

TEST(DareTest, ReadsVersion10UnlessOnly20IsAccepted) {
  const nlohmann::json v = loadVectors();
  for (const auto& t : v["v10"]) {
    Config c{.key = fromHex<32>(v["key"]), .sequenceNumber = t["seq"].get<uint32_t>()};
    const std::string stream = *encoding::HexDecode(t["stream"].get<std::string>());
    auto plain = Decrypt(stream, c);
    ASSERT_TRUE(plain.has_value()) << plain.error().Message();
    EXPECT_TRUE(*plain == pattern(t["size"].get<size_t>()));
    // 1.0 stores the sequence number: another first one is refused.
    c.sequenceNumber += 1;
    EXPECT_EQ(Decrypt(stream, c).error(), ErrSequenceNumberMismatch);
    // Put back so that the minimum version is the only thing left to refuse the stream.
    c.sequenceNumber -= 1;
    c.minVersion = kVersion20;
    EXPECT_EQ(Decrypt(stream, c).error(), ErrUnsupportedVersion);
  }
}

TEST(DareTest, EmptyPlaintextIsAnEmptyStream) {
  Config c;
  // The writer finds no source byte and seals nothing; the decrypter meets the end before any
  // header.
  EXPECT_EQ(*Encrypt("", c), "");
  EXPECT_EQ(*Decrypt("", c), "");
}

TEST(DareTest, RandomNoncesDifferAndSmallReadsSeeEveryByte) {
  Config c{.key = fromHex<32>(std::string(64, '7'))};
  const std::string plain = pattern(3 * 65536 + 5);
  std::string a = *Encrypt(plain, c);
  std::string b = *Encrypt(plain, c);
  // Key and plaintext are the same, so the difference comes from the random nonce.
  EXPECT_NE(a, b);
  io::SpanReader src{std::string_view(a)};
  auto r = NewDecryptReader(src, c);
  ASSERT_TRUE(r.has_value());
  std::string got;
  // 7 does not divide 65536 (7 * 9362 = 65534), so each full package ends in a short read of 2
  // bytes and the next starts in a new one.
  char buf[7];
  for (;;) {
    auto n = (*r)->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_TRUE(got == plain);
}

// A stream of three packages (full, full, 100 bytes) and the ways it can
// be altered; each altered stream must be refused.
class DareTamperTest : public ::testing::Test {
 protected:
  static constexpr size_t kPkg = 65568;
  void SetUp() override {
    c_.key = fromHex<32>(std::string(64, 'a'));
    // A fixed nonce keeps the header bytes known, which the tests that alter them count on.
    c_.nonce = fromHex<12>("0102030405060708090a0b0c");
    plain_ = pattern(2 * 65536 + 100);
    stream_ = *Encrypt(plain_, c_);
    // The last package stores 100 + 32 = 132 bytes.
    ASSERT_EQ(stream_.size(), 2 * kPkg + 132);
  }
  std::string package(int i) const { return stream_.substr(i * kPkg, i < 2 ? kPkg : std::string::npos); }
  // bit is an XOR mask and may change several bits at once: 0x30 turns version 0x20 into 0x10.
  std::string flip(size_t pos, uint8_t bit = 0x01) const {
    std::string s = stream_;
    s[pos] = static_cast<char>(s[pos] ^ bit);
    return s;
  }
  Config c_;
  std::string plain_;
  std::string stream_;
};

TEST_F(DareTamperTest, AlteredStreamsAreRefused) {
  // Offset of the final package's header, so last + 4 is its flag byte and last + 16 its first
  // payload byte.
  const size_t last = 2 * kPkg;
  struct Case {
    const char* what;
    std::string stream;
  };
  // The loop asks only for a refusal, since the check that fires differs: an early final flag
  // changes the AEAD nonce and fails authentication, while a cleared one leaves a short package
  // that is not final.
  const Case cases[] = {
      {"version", flip(0, 0x30)},
      {"suite", flip(1)},
      {"length of a full package", flip(2)},
      {"length high byte", flip(3)},
      {"final flag set early", flip(4, 0x80)},
      {"final flag cleared", flip(last + 4, 0x80)},
      {"nonce of the second package", flip(kPkg + 9)},
      {"nonce of the first package", flip(15)},
      {"payload", flip(16 + 1000)},
      {"payload of the final package", flip(last + 16)},
      {"tag", flip(kPkg - 1)},
      {"length of the final package", flip(last + 2)},
      {"second package dropped", package(0) + package(2)},
      {"final package dropped", package(0) + package(1)},
      {"first package repeated", package(0) + package(0) + package(1) + package(2)},
      {"packages swapped", package(1) + package(0) + package(2)},
      {"cut inside a package", stream_.substr(0, kPkg + 500)},
      {"cut inside a header", stream_.substr(0, kPkg + 7)},
      {"cut inside the final tag", stream_.substr(0, stream_.size() - 1)},
      {"data after the final package", stream_ + "x"},
      {"final package repeated", stream_ + package(2)},
  };
  for (const auto& k : cases) {
    auto got = Decrypt(k.stream, c_);
    EXPECT_FALSE(got.has_value()) << k.what;
  }
  // A 2.0 header does not store the sequence number, so a wrong start shows only as a failed tag.
  Config wrongSeq = c_;
  wrongSeq.sequenceNumber = 1;
  EXPECT_EQ(Decrypt(stream_, wrongSeq).error(), ErrAuthentication);
  Config wrongKey = c_;
  wrongKey.key[0] ^= 1;
  EXPECT_EQ(Decrypt(stream_, wrongKey).error(), ErrAuthentication);
}

TEST_F(DareTamperTest, NamedFailuresForStructuralFaults) {
  // 0x20 ^ 0x01 is 0x21, which is neither known version.
  EXPECT_EQ(Decrypt(flip(0, 0x01), c_).error(), ErrUnsupportedVersion);
  // Relabelled as 1.0, the stream carries no sequence number where 1.0 has one.
  EXPECT_EQ(Decrypt(flip(0, 0x30), c_).error(), ErrSequenceNumberMismatch);
  // The default suite depends on the processor, but 0 and 1 become 2 and 3 under this mask, and
  // neither is known.
  std::string suite = flip(1, 0x02);
  EXPECT_EQ(Decrypt(suite, c_).error(), ErrUnsupportedCipher);
  // The stored length falls from 0xffff to 0xfffe, which gives 65535 bytes in a package that is
  // not final.
  EXPECT_EQ(Decrypt(flip(2), c_).error(), ErrInvalidPayloadSize);
  // Byte 9 lies within the header's nonce (4 to 15) and is compared before the package is opened.
  EXPECT_EQ(Decrypt(flip(kPkg + 9), c_).error(), ErrNonceMismatch);
  EXPECT_EQ(Decrypt(package(0) + package(1), c_).error(), ErrUnexpectedEOF);
  EXPECT_EQ(Decrypt(stream_ + "x", c_).error(), ErrUnexpectedData);

  // The suite may not change within a stream: a ChaCha20 package in place
  // of the second AES one, sealed correctly for its place.
  Config chacha = c_;
  chacha.suite = CipherSuite::kChaCha20Poly1305;
  // Named because the default could be ChaCha20 on this machine, and the two streams would then
  // not differ.
  c_.suite = CipherSuite::kAES256GCM;
  std::string aes = *Encrypt(plain_, c_);
  std::string other = *Encrypt(plain_, chacha);
  // Both suites add the same 32 bytes, so the second package starts at kPkg in either stream.
  std::string mixed = aes.substr(0, kPkg) + other.substr(kPkg);
  EXPECT_EQ(Decrypt(mixed, c_).error(), ErrUnsupportedCipher);
  EXPECT_TRUE(*Decrypt(other, c_) == plain_);  // either suite is read
}

TEST_F(DareTamperTest, PackagesAreOpenedOnlyWhenWanted) {
  // Byte 20 of the final package is past its 16-byte header, so the damage is in the payload and
  // only opening it can tell.
  std::string broken = flip(2 * kPkg + 20);
  io::SpanReader src{std::string_view(broken)};
  auto r = NewDecryptReader(src, c_);
  ASSERT_TRUE(r.has_value());
  std::string head(size_t{2} * 65536, '\0');
  // Exactly two packages of plaintext are asked for, so the damaged third is not opened yet.
  ASSERT_EQ(*io::ReadFull(**r, head), head.size());
  EXPECT_TRUE(head == plain_.substr(0, head.size()));
  char one;
  // One more byte needs the third package, and its failure arrives with this read.
  EXPECT_EQ((*r)->Read(std::span<char>(&one, 1)).error(), ErrAuthentication);
}

}  // namespace
}  // namespace vorerero::crypto::dare
