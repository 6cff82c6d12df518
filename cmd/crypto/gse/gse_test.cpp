/*
 * Tests gateway-side encryption from size arithmetic up to full round trips. A fake key manager
 * hands back the sealed bytes as the content key, so the tests can encrypt through
 * NewPartEncryptionReader and decrypt with the same key directly. The range tests compare
 * DecryptedRange with fixed tables and with an independently built package map, then pass just the
 * fetched bytes to NewDecryptBlocksReader. The remaining cases check part boundaries, wrong part
 * numbers, altered bytes and truncated parts.
 */
#include "cmd/crypto/gse/gse.h"

#include <gtest/gtest.h>

#include <random>

#include "cmd/crypto/dare_size.h"
#include "cmd/crypto/error.h"

namespace vorerero::crypto::gse {
namespace {

constexpr int64_t kPkg = kDAREPackageSize;
// Exactly 80 full packages of plaintext: 80 * 65536 = 5242880.
constexpr int64_t kMiB5 = 5242880;

// Seals by wrapping: enough for the derivations, which never see the KMS.
class fakeKMS final : public kms::KMS {
 public:
  Result<kms::GeneratedKey> GenerateKey(const Context&, const std::string&, const kms::KeyContext&) override {
    return Unexpected(errors::New("unused"));
  }
  vorerero::Error Rotate(const Context&, const std::string&) override { return {}; }
  Result<std::vector<kms::Key>> RotatedKeys(const Context&) override { return std::vector<kms::Key>{}; }
  Result<kms::DataKey> UnsealKey(const Context&, const std::string& keyID, const std::string& sealed,
                                 const kms::KeyContext&) override {
    // Only the key id "k1" with a 32-byte blob unseals, so any other id gives a test its key
    // manager failure.
    if (keyID != "k1" || sealed.size() != 32) return Unexpected(errors::New("cannot unseal"));
    kms::DataKey k{};
    std::copy(sealed.begin(), sealed.end(), k.begin());
    return k;
  }
};

// Numbers the parts 1, 2, 3 and so on, and records stored sizes, which is what DecryptedRange
// takes; the tables can then be written in plaintext sizes.
std::vector<ObjectHeader_Part> plainParts(const std::vector<int64_t>& sizes) {
  std::vector<ObjectHeader_Part> parts;
  for (size_t i = 0; i < sizes.size(); ++i) {
    parts.push_back({static_cast<uint32_t>(i + 1), static_cast<uint64_t>(DAREEncryptedSize(sizes[i]))});
  }
  return parts;
}

TEST(GseTest, SizesAndPartKeys) {
  struct Case {
    int64_t plain;
    int64_t stored;
  };
  // The cases sit on both sides of a package boundary. Each package adds 32 bytes, so 65536 bytes
  // take one package (65568) and 65537 take a second one of 33 bytes, while an empty object stores
  // nothing.
  for (const Case& c : {Case{0, 0}, Case{1, 33}, Case{65535, 65567}, Case{65536, 65568}, Case{65537, 65568 + 33},
                        Case{kMiB5, 80 * kPkg}, Case{kDAREMaxDecryptedSize, kDAREMaxEncryptedSize}}) {
    // The source is empty although a size is declared: only the computed size is checked, and the
    // reader is not read.
    io::StringReader src("");
    auto r = NewEncryptionReader(CipherData{}, src, c.plain);
    ASSERT_TRUE(r.has_value()) << c.plain;
    EXPECT_EQ(r->size, c.stored) << c.plain;
  }
  for (int64_t bad : {kDAREMaxDecryptedSize + 1, int64_t{-1}}) {
    io::StringReader src("");
    EXPECT_EQ(NewEncryptionReader(CipherData{}, src, bad).error(), ErrDARESizeTooLarge) << bad;
  }
  EXPECT_EQ(*decryptedSize({{1, 65568}, {2, 33}}), 65537);
  // 32 bytes would be a package's overhead with no plaintext, one byte short of the smallest
  // stream, 33.
  EXPECT_EQ(decryptedSize({{1, 65568}, {2, 32}}).error(), ErrObjectTampered);
  EXPECT_EQ(*decryptedSize({}), 0);

  kms::DataKey k{};
  k[0] = 9;
  // 1 and 16777216 are byte reversals of each other (0x00000001 and 0x01000000), so the derivation
  // has to keep byte positions apart.
  EXPECT_NE(generatePartEncryptionKey(k, 1), generatePartEncryptionKey(k, 16777216));
  // 4294967297 is 2^32 + 1 and narrows to 1, which is why the range check has to see the 64-bit
  // number.
  EXPECT_EQ(generatePartEncryptionKey(k, static_cast<uint32_t>(4294967297LL)), generatePartEncryptionKey(k, 1));

  // Part numbers outside 1..10000 never reach the derivation.
  fakeKMS kms;
  const std::string sealed(32, 'x');
  for (int64_t n : {int64_t{0}, int64_t{10001}, int64_t{4294967297}}) {
    io::StringReader body("abc");
    EXPECT_EQ(NewPartEncryptionReader(Context::Background(), kms, "k1", sealed, body, 3, n).error(),
              ErrPartNumberInvalid)
        << n;
  }
  // The part number is valid here, so the failure comes from unsealing under an unknown key id.
  io::StringReader body("abc");
  EXPECT_FALSE(NewPartEncryptionReader(Context::Background(), kms, "other", sealed, body, 3, 1).has_value());
}

TEST(GseTest, DecryptedRangeTable) {
  struct Case {
    const char* name;
    std::vector<int64_t> plainSizes;
    std::optional<cmd::HTTPRangeSpec> rs;
    DareRange want;
  };
  // HTTP ranges include their last byte, hence the - 1: range(70000, 10) is 70000..70009.
  auto range = [](int64_t off, int64_t len) { return cmd::HTTPRangeSpec{false, off, off + len - 1}; };
  // Expected values are stored offset, stored length, plaintext bytes to skip, package number
  // within the part, and zero-based part index. In the case spanning parts 1 and 2, the range
  // starts at 5242000, inside package 79, which begins at 79 * 65536 = 5177344; the skip is
  // therefore 64656 = 65536 - 880. 880 bytes come from part 1 and 121 from part 2, so one full
  // package of each is fetched.
  const Case cases[] = {
      {"whole object", {100000}, std::nullopt, {0, 100064, 0, 0, 0}},
      {"offset 70000, 10 bytes", {100000}, range(70000, 10), {65568, 34496, 4464, 1, 0}},
      {"last byte", {100000}, range(99999, 1), {65568, 34496, 99999 - 65536, 1, 0}},
      {"last package of part 1, first of part 2",
       {kMiB5, 100000},
       range(kMiB5 - 880, 1001),
       {79 * kPkg, 2 * kPkg, 65536 - 880, 79, 0}},
      {"all of a short third part", {kMiB5, kMiB5, 7}, range(2 * kMiB5, 7), {160 * kPkg, 39, 0, 0, 2}},
      {"last byte of part 2 and the first of part 3",
       {kMiB5, kMiB5, 7},
       range(2 * kMiB5 - 1, 2),
       {159 * kPkg, 65568 + 39, 65535, 79, 1}},
      {"empty object, whole", {0}, std::nullopt, {0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecryptedRange(plainParts(c.plainSizes), c.rs ? &*c.rs : nullptr);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->EncOff, c.want.EncOff);
    EXPECT_EQ(got->EncLength, c.want.EncLength);
    EXPECT_EQ(got->SkipLen, c.want.SkipLen);
    EXPECT_EQ(got->SeqNumber, c.want.SeqNumber);
    EXPECT_EQ(got->PartStart, c.want.PartStart);
  }
  // Without a range the stored sizes are summed, valid or not; with one an
  // invalid size is the stream's size error.
  std::vector<ObjectHeader_Part> bad = {{1, 65568}, {2, 20}};
  EXPECT_EQ(DecryptedRange(bad, nullptr)->EncLength, 65588);
  // The first byte lies wholly in the valid part 1, yet the call fails, because resolving a range
  // needs the total of all parts.
  cmd::HTTPRangeSpec first{false, 0, 0};
  EXPECT_EQ(DecryptedRange(bad, &first).error(), ErrDARESizeInvalid);
}

// The same seed gives the same bytes on each run, so a failure can be repeated.
std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  std::mt19937 g(seed);
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

// One package of the stored object: its plaintext and stored extent.
struct package {
  int64_t plainBegin, plainEnd, storedBegin, storedEnd;
};

// Random layouts and ranges: exactly the packages that hold the range are
// fetched, and the reader returns the source's bytes.
TEST(GseTest, RandomLayoutsFetchJustTheRangesPackages) {
  // A fixed seed makes every layout and probe reproducible.
  std::mt19937_64 rng(48);
  fakeKMS kms;
  const std::string sealed = pattern(32, 1);
  const kms::DataKey contentKey = *kms.UnsealKey(Context::Background(), "k1", sealed, {});
  for (int layout = 0; layout < 12; ++layout) {
    const int nparts = 1 + static_cast<int>(rng() % 4);
    std::vector<ObjectHeader_Part> parts;
    std::vector<package> packages;
    std::string plain;
    std::string stored;
    uint32_t number = 0;
    for (int i = 0; i < nparts; ++i) {
      // Numbers rise by 1 to 3, leaving gaps, so a reader that derived keys from the position in
      // the list instead of the recorded number would fail.
      number += 1 + static_cast<uint32_t>(rng() % 3);  // e.g. parts 1 and 3
      // Sizes run from 1 to 196708 bytes, which is one to four packages.
      const int64_t size = 1 + static_cast<int64_t>(rng() % (3 * 65536 + 100));
      const std::string part = pattern(static_cast<size_t>(size), static_cast<uint32_t>(rng()));
      io::StringReader body(part);
      auto enc = NewPartEncryptionReader(Context::Background(), kms, "k1", sealed, body, size, number);
      ASSERT_TRUE(enc.has_value());
      std::string s = *io::ReadAll(*enc->reader);
      ASSERT_EQ(static_cast<int64_t>(s.size()), enc->size);
      // Builds the expected package map without using the range code. A part of 65537 bytes gives
      // packages of 65536 and 1 plaintext bytes, stored at 0..65568 and 65568..65601 relative to
      // the part's start. The lengths of plain and stored serve as that start, so this must run
      // before the part is appended to them.
      for (int64_t p = 0; p < size; p += 65536) {
        const int64_t n = std::min<int64_t>(65536, size - p);
        const int64_t sb = static_cast<int64_t>(stored.size()) + p / 65536 * kPkg;
        packages.push_back(
            {static_cast<int64_t>(plain.size()) + p, static_cast<int64_t>(plain.size()) + p + n, sb, sb + n + 32});
      }
      parts.push_back({number, s.size()});
      plain += part;
      stored += s;
    }
    for (int probe = 0; probe < 20; ++probe) {
      const int64_t total = static_cast<int64_t>(plain.size());
      const int64_t off = static_cast<int64_t>(rng() % static_cast<uint64_t>(total));
      // The length is at least 1 and at most what remains after off, so the range stays inside the
      // object.
      const int64_t len = 1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(total - off));
      // Every fifth probe uses the suffix form, which asks for the last len bytes and ignores off;
      // its start is then total - len.
      cmd::HTTPRangeSpec rs =
          probe % 5 == 4 ? cmd::HTTPRangeSpec{true, -len, -1} : cmd::HTTPRangeSpec{false, off, off + len - 1};
      const int64_t wantOff = rs.IsSuffixLength ? total - len : off;
      int64_t first = -1;
      int64_t last = -1;
      for (const auto& p : packages) {
        // Both intervals exclude their end, so a package that only touches the range is not
        // counted. The first match fixes the start of the expected fetch and the last match its
        // end.
        if (p.plainEnd > wantOff && p.plainBegin < wantOff + len) {
          if (first < 0) first = p.storedBegin;
          last = p.storedEnd;
        }
      }
      auto r = DecryptedRange(parts, &rs);
      ASSERT_TRUE(r.has_value());
      ASSERT_EQ(r->EncOff, first) << layout << "/" << probe;
      ASSERT_EQ(r->EncOff + r->EncLength, last) << layout << "/" << probe;

      // The source holds only the fetched extent, so the reader has to manage without any byte
      // outside it.
      io::StringReader fetched(stored.substr(static_cast<size_t>(r->EncOff), static_cast<size_t>(r->EncLength)));
      auto dec = NewDecryptBlocksReader(fetched, contentKey, &rs, *r, parts);
      ASSERT_TRUE(dec.has_value()) << dec.error().Message();
      // Reads of every size, so part ends fall inside, at and past a buffer.
      std::string got;
      // Buffers range from 1 to 70000 bytes, so some are larger than a package's 65536 plaintext
      // bytes.
      std::vector<char> buf(1 + rng() % 70000);
      for (;;) {
        auto n = (*dec)->Read(buf);
        ASSERT_TRUE(n.has_value()) << n.error().Message();
        if (*n == 0) break;
        got.append(buf.data(), *n);
      }
      // Comparing inside ASSERT_TRUE keeps a failure from printing both binary strings.
      ASSERT_TRUE(got == plain.substr(static_cast<size_t>(wantOff), static_cast<size_t>(len)))
          << layout << "/" << probe;
    }
    // The whole object without a range, and a flipped stored byte refused.
    io::StringReader whole(stored);
    auto all = NewDecryptBlocksReader(whole, contentKey, nullptr, *DecryptedRange(parts, nullptr), parts);
    ASSERT_TRUE(all.has_value());
    EXPECT_TRUE(*io::ReadAll(**all) == plain);
    std::string flipped = stored;
    // Flips a single bit in the middle of the object; sizes and part numbers stay as they were, so
    // only decryption can notice.
    flipped[flipped.size() / 2] ^= 4;
    io::StringReader broken(flipped);
    auto bad = NewDecryptBlocksReader(broken, contentKey, nullptr, *DecryptedRange(parts, nullptr), parts);
    // Building the reader succeeds, and the damage is reported once the data is read.
    ASSERT_TRUE(bad.has_value());
    EXPECT_FALSE(io::ReadAll(**bad).has_value());
  }
}

TEST(GseTest, ABufferAsLongAsThePartsRestOpensTheNextPart) {
  fakeKMS kms;
  const std::string sealed = pattern(32, 2);
  const kms::DataKey key = *kms.UnsealKey(Context::Background(), "k1", sealed, {});
  std::string stored;
  std::vector<ObjectHeader_Part> parts;
  const std::string plain = pattern(300, 3);
  // Part 1 holds the first 100 bytes and part 3 the other 200, so each part is one short package.
  for (uint32_t n : {1u, 3u}) {
    io::StringReader body(plain.substr(n == 1 ? 0 : 100, n == 1 ? 100 : 200));
    auto enc = NewPartEncryptionReader(Context::Background(), kms, "k1", sealed, body, n == 1 ? 100 : 200, n);
    std::string s = *io::ReadAll(*enc->reader);
    parts.push_back({n, s.size()});
    stored += s;
  }
  io::StringReader src(stored);
  auto dec = NewDecryptBlocksReader(src, key, nullptr, *DecryptedRange(parts, nullptr), parts);
  ASSERT_TRUE(dec.has_value());
  char buf[200];
  // The first read takes exactly what part 1 holds, without yet meeting its end. The second must
  // then move on to part 3 and return its 200 bytes, since a 0 there would look like the end of
  // the object. Only the third read returns 0.
  EXPECT_EQ(*(*dec)->Read(std::span<char>(buf, 100)), 100u);
  EXPECT_EQ(*(*dec)->Read(std::span<char>(buf, 200)), 200u);
  EXPECT_EQ(*(*dec)->Read(std::span<char>(buf, 200)), 0u);
  // A part read under another number's key does not open.
  parts[1].Number = 2;
  io::StringReader again(stored);
  auto wrong = NewDecryptBlocksReader(again, key, nullptr, *DecryptedRange(parts, nullptr), parts);
  ASSERT_TRUE(wrong.has_value());
  EXPECT_FALSE(io::ReadAll(**wrong).has_value());
}

// A stored part cut after a full package, with its recorded size cut to
// match, ends without its final package: every read that reaches the cut
// fails instead of returning the shorter plaintext.
TEST(GseTest, APartCutAtAPackageBoundaryIsRefused) {
  fakeKMS kms;
  const std::string sealed = pattern(32, 4);
  const kms::DataKey key = *kms.UnsealKey(Context::Background(), "k1", sealed, {});
  // Three packages: two full ones and a last one with 500 bytes of plaintext.
  const int64_t size = 2 * 65536 + 500;
  const std::string plain = pattern(static_cast<size_t>(size), 5);
  std::string stored;
  std::vector<ObjectHeader_Part> parts;
  for (uint32_t n : {1u, 2u}) {
    io::StringReader body(plain);
    auto enc = NewPartEncryptionReader(Context::Background(), kms, "k1", sealed, body, size, n);
    ASSERT_TRUE(enc.has_value());
    std::string s = *io::ReadAll(*enc->reader);
    // The 131136 bytes left are also the size of a valid stream of 131072 plaintext bytes, so the
    // size checks accept the part and only the stream itself can reveal the cut.
    if (n == 1) s.resize(2 * kPkg);  // its final package dropped
    parts.push_back({n, s.size()});
    stored += s;
  }
  const int64_t cut = int64_t{2} * 65536;
  struct probe {
    const char* name;
    std::optional<cmd::HTTPRangeSpec> rs;
  };
  // The second probe wants bytes 131062..131071, all of them present in the stored data, and must
  // still fail because the package holding them is not the final one. The third takes 10 bytes
  // before the cut and 11 from part 2.
  const std::vector<probe> probes = {
      {"whole object", std::nullopt},
      {"range ending at the cut", cmd::HTTPRangeSpec{false, cut - 10, cut - 1}},
      {"range across the cut", cmd::HTTPRangeSpec{false, cut - 10, cut + 10}},
  };
  for (const auto& p : probes) {
    SCOPED_TRACE(p.name);
    const cmd::HTTPRangeSpec* rs = p.rs ? &*p.rs : nullptr;
    auto r = DecryptedRange(parts, rs);
    ASSERT_TRUE(r.has_value());
    io::StringReader fetched(stored.substr(static_cast<size_t>(r->EncOff), static_cast<size_t>(r->EncLength)));
    auto dec = NewDecryptBlocksReader(fetched, key, rs, *r, parts);
    // The recorded sizes are consistent, so the refusal is expected from reading and not from
    // building the reader.
    ASSERT_TRUE(dec.has_value());
    EXPECT_FALSE(io::ReadAll(**dec).has_value());
  }
  // The untouched second part alone still reads.
  const std::vector<ObjectHeader_Part> second = {parts[1]};
  // Part 2 starts at 2 * kPkg because part 1 was shortened to that length. It is now first in the
  // list but keeps its number 2, which selects its key.
  io::StringReader alone(stored.substr(2 * kPkg));
  auto ok = NewDecryptBlocksReader(alone, key, nullptr, *DecryptedRange(second, nullptr), second);
  ASSERT_TRUE(ok.has_value());
  auto back = io::ReadAll(**ok);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_TRUE(*back == plain);
}

}  // namespace
}  // namespace vorerero::crypto::gse
