/*
 * Checks the checksum code against published values, then against itself for different splits of
 * the input, then the name, base64 and stored-record conversions. The last test drives the
 * verifying Reader over a stream whose declared checksum is supplied through a callback.
 */
#include "pkg/hash/checksum.h"

#include <gtest/gtest.h>

#include "pkg/base/encoding.h"
#include "pkg/hash/reader.h"

namespace vorerero::hash {
namespace {

const std::string kCheck = "123456789";

// The catalogued check values (CRC-32/ISO-HDLC, CRC-32/ISCSI, CRC-64/NVME:
// the CRC of "123456789") and the FIPS 180 digests of "abc".
TEST(Checksum, PublishedVectors) {
  struct Case {
    ChecksumAlgorithm alg;
    std::string input;
    std::string hex;
  };
  // The empty inputs pin the start value and final inversion of each CRC: they must cancel out to
  // zero. The 32 zero bytes run through the word loop alone, the nine-digit text through one word
  // and one single byte.
  const Case cases[] = {
      {ChecksumAlgorithm::kCRC32, kCheck, "cbf43926"},
      {ChecksumAlgorithm::kCRC32C, kCheck, "e3069283"},
      {ChecksumAlgorithm::kCRC64NVME, kCheck, "ae8b14860a799888"},
      {ChecksumAlgorithm::kSHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {ChecksumAlgorithm::kSHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {ChecksumAlgorithm::kCRC32, "", "00000000"},
      {ChecksumAlgorithm::kCRC32C, "", "00000000"},
      {ChecksumAlgorithm::kCRC64NVME, "", "0000000000000000"},
      // RFC 3720's 32 bytes of zeros.
      {ChecksumAlgorithm::kCRC32C, std::string(32, '\0'), "8a9136aa"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoding::HexEncode(Checksum(c.alg, c.input)), c.hex) << Name(c.alg) << " of " << c.input.size();
    // Ties Size to the real output length, which DecodeChecksum relies on to refuse values.
    EXPECT_EQ(Checksum(c.alg, c.input).size(), Size(c.alg));
  }
}

// Whatever the split of the input into updates (the sliced kernel takes 8
// bytes at a time, the rest one by one), the sum is the one-piece sum.
TEST(Checksum, IncrementalUpdatesAgree) {
  std::string data;
  // The product alone would repeat every 256 bytes; the XOR with i >> 3 breaks that cycle.
  for (int i = 0; i < 5000; ++i) data.push_back(static_cast<char>((i * 131) ^ (i >> 3)));
  for (ChecksumAlgorithm a : ChecksumAlgorithms()) {
    const std::string whole = Checksum(a, data);
    // For the table CRCs, steps 1 and 3 stay in the single-byte loop, 8 uses only the word loop,
    // and 13 takes one word and five single bytes each time. 4096 gives long runs of words.
    for (size_t step : {size_t{1}, size_t{3}, size_t{8}, size_t{13}, size_t{4096}}) {
      Checksummer c(a);
      // substr stops at the end of the data, so the last piece may be shorter than step.
      for (size_t at = 0; at < data.size(); at += step) c.Update(std::string_view(data).substr(at, step));
      EXPECT_EQ(c.Sum(), whole) << Name(a) << " by " << step;
    }
  }
}

TEST(Checksum, NamesAndValues) {
  EXPECT_EQ(ChecksumAlgorithmNamed("crc64nvme"), ChecksumAlgorithm::kCRC64NVME);
  EXPECT_EQ(ChecksumAlgorithmNamed("Sha256"), ChecksumAlgorithm::kSHA256);
  EXPECT_EQ(ChecksumAlgorithmNamed("crc"), std::nullopt);
  EXPECT_EQ(ChecksumAlgorithmNamed("md5"), std::nullopt);
  EXPECT_EQ(HeaderName(ChecksumAlgorithm::kCRC32C), "x-amz-checksum-crc32c");
  EXPECT_EQ(DecodeChecksum(ChecksumAlgorithm::kCRC32, "y/Q5*g=="), std::nullopt) << "not base64";
  // The text decodes to cb f4 39 26, the check value in the table of the first test.
  EXPECT_EQ(DecodeChecksum(ChecksumAlgorithm::kCRC32, "y/Q5Jg=="), Checksum(ChecksumAlgorithm::kCRC32, kCheck));
  EXPECT_EQ(DecodeChecksum(ChecksumAlgorithm::kSHA1, "y/Q5Jg=="), std::nullopt) << "the size of another algorithm";
  EXPECT_EQ(DecodeChecksum(ChecksumAlgorithm::kCRC32, "y/Q5Jg"), std::nullopt) << "unpadded";
}

// The composite checksum of a multipart object is the checksum of its
// parts' raw checksums, with the part count.
TEST(Checksum, StoredForms) {
  const std::string a = Checksum(ChecksumAlgorithm::kCRC32, "part one");
  const std::string b = Checksum(ChecksumAlgorithm::kCRC32, "part two");
  StoredChecksum composite = CompositeChecksum(ChecksumAlgorithm::kCRC32, {a, b});
  // a + b joins the two raw 4-byte values, so one pass over 8 bytes must equal the two updates
  // CompositeChecksum makes.
  EXPECT_EQ(composite.Value, encoding::Base64Encode(Checksum(ChecksumAlgorithm::kCRC32, a + b)) + "-2");
  EXPECT_EQ(composite.Type(), "COMPOSITE");
  EXPECT_EQ(ParseStoredChecksum(composite.Text()), composite);
  StoredChecksum full = FullObjectChecksum(ChecksumAlgorithm::kSHA256, Checksum(ChecksumAlgorithm::kSHA256, "x"));
  EXPECT_EQ(ParseStoredChecksum(full.Text()), full);
  EXPECT_EQ(full.Text().substr(0, 7), "SHA256 ");
  // In turn: no space twice, a single space, an unknown algorithm and an unknown type.
  for (const char* bad : {"", "CRC32", "CRC32 x", "MD5 x FULL_OBJECT", "CRC32 x OTHER"}) {
    EXPECT_EQ(ParseStoredChecksum(bad), std::nullopt) << bad;
  }
}

// Reads until a read yields 0 bytes and returns the total. The 7-byte buffer is shorter than the
// nine-byte input, so the data cannot arrive in one read.
Result<size_t> drainAll(io::Reader& r) {
  char buf[7];
  size_t total = 0;
  for (;;) {
    VORERERO_TRY(size_t n, r.Read(buf));
    if (n == 0) return total;
    total += n;
  }
}

// The verifying reader asks for the declared value only at the end, and
// fails the last read on a mismatch or on the declared value's own error.
TEST(Checksum, VerifyingReaderComparesAtTheEnd) {
  const Error errNoTrailer = errors::New("no trailer");
  struct Case {
    const char* name;
    Result<std::string> declared;
    bool wantMismatch;
    Error wantErr;
  };
  // The wrong row declares the checksum of a shorter text, so its length is right and only the
  // comparison can fail.
  const Case cases[] = {
      {"right", Checksum(ChecksumAlgorithm::kCRC32C, kCheck), false, {}},
      {"wrong", Checksum(ChecksumAlgorithm::kCRC32C, "12345678"), true, {}},
      {"declared value failed", Unexpected(errNoTrailer), false, errNoTrailer},
  };
  for (const auto& c : cases) {
    io::StringReader src(kCheck);
    auto r = Reader::New(src, static_cast<int64_t>(kCheck.size()), "", "", -1);
    ASSERT_TRUE(r.has_value());
    // Shows that the callback ran. The lambda holds it by reference, so it must live until the
    // reading is done.
    bool asked = false;
    (*r)->ExpectChecksum(ChecksumAlgorithm::kCRC32C, [&]() -> Result<std::string> {
      asked = true;
      return c.declared;
    });
    Result<size_t> got = drainAll(**r);
    EXPECT_TRUE(asked) << c.name;
    if (c.wantMismatch) {
      ASSERT_FALSE(got.has_value()) << c.name;
      // Checks the error's type first, then its text, so a different failure cannot pass for a
      // mismatch.
      const auto* m = errors::As<ChecksumMismatch>(got.error());
      ASSERT_NE(m, nullptr) << c.name;
      EXPECT_EQ(got.error().Message(), "The CRC32C you specified did not match the calculated checksum.");
      // Asking again after the failed read must give the same error.
      EXPECT_EQ((*r)->Verify(), got.error()) << "Verify keeps the verdict";
    } else if (c.wantErr) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), c.wantErr) << c.name;
    } else {
      EXPECT_EQ(got.value_or(0), kCheck.size()) << c.name;
    }
    // The calculated checksum must be available in all three cases, since it depends on the data
    // and not on the declared value.
    EXPECT_EQ((*r)->ChecksumCurrent()->second, Checksum(ChecksumAlgorithm::kCRC32C, kCheck));
  }
}

}  // namespace
}  // namespace vorerero::hash
