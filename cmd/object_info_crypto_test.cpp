/*
 * Checks the size arithmetic and range mapping of encrypted object records. No data is encrypted:
 * the helpers fill in just the metadata entries and stored sizes that these operations look at.
 * One test covers sizes and altered records, the other runs a table of ranges against the expected
 * stored offsets.
 */
#include <gtest/gtest.h>

#include "cmd/crypto/dare_size.h"
#include "cmd/errors/encryption_errors.h"
#include "cmd/object_decryption.h"
#include "cmd/object_info.h"

namespace vorerero::cmd {
namespace {

constexpr int64_t kPkg = crypto::kDAREPackageSize;  // 65568 stored bytes per package

ObjectInfo encryptedObject(int64_t plainSize) {
  ObjectInfo oi;
  // The size operations ask whether the metadata marks an encrypted object but never unseal a key,
  // so the value "k" is enough.
  oi.UserDefined["X-Vorerero-Internal-Server-Side-Encryption-Sealed-Key"] = "k";
  oi.Size = crypto::DAREEncryptedSize(plainSize);
  return oi;
}

ObjectInfo encryptedMultipart(const std::vector<int64_t>& plainParts) {
  ObjectInfo oi;
  oi.UserDefined["X-Vorerero-Internal-Encrypted-Multipart"] = "";
  for (size_t i = 0; i < plainParts.size(); ++i) {
    // Each part is a stream with its own package overhead: 70000 and 1000 bytes are stored as
    // 70064 + 1032 = 71096, while one stream of 71000 bytes would take 71064.
    int64_t stored = crypto::DAREEncryptedSize(plainParts[i]);
    oi.Parts.push_back({.Number = static_cast<int64_t>(i + 1), .Size = stored, .ActualSize = plainParts[i]});
    oi.Size += stored;
  }
  return oi;
}

TEST(ObjectInfoCryptoTest, Sizes) {
  ObjectInfo single = encryptedObject(200000);
  EXPECT_EQ(single.DecryptedSize().value(), 200000);
  ObjectInfo plain;
  plain.Size = 65537;
  // 65537 bytes need a second package holding 1 byte plus 32 of overhead.
  EXPECT_EQ(plain.EncryptedSize(), kPkg + 33);
  EXPECT_EQ(plain.DecryptedSize().error(), errObjectNotEncrypted);
  // The encryption check comes before the shortcut for a null range, so even a whole read of a
  // plain object is refused.
  EXPECT_EQ(plain.GetDecryptedRange(nullptr).error(), errObjectNotEncrypted);

  ObjectInfo multi = encryptedMultipart({70000, 1000});
  EXPECT_EQ(multi.DecryptedSize().value(), 71000);

  ObjectInfo badSingle = encryptedObject(0);
  badSingle.Size = 20;  // a package of no more than its overhead
  EXPECT_EQ(badSingle.DecryptedSize().error(), errObjectTampered);
  ObjectInfo badPart = encryptedMultipart({1000});
  badPart.Parts[0].Size = 20;
  badPart.Size = 20;  // read as one stream, whose size is no stream's either
  EXPECT_EQ(badPart.DecryptedSize().error(), errObjectTampered);
  // A part no stream can be is no encrypted multipart object: the whole is
  // one stream, and that size is invalid too.
  EXPECT_FALSE(isEncryptedMultipart(badPart));
  // Even a one-byte range needs the plaintext sizes, which a stored size of 20 cannot give.
  HTTPRangeSpec first{false, 0, 0};
  EXPECT_EQ(badPart.GetDecryptedRange(&first).error(), errObjectTampered);
  // Without a range the stored size is read as it is, valid or not.
  auto whole = badPart.GetDecryptedRange(nullptr);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->EncOff, 0);
  EXPECT_EQ(whole->EncLength, badPart.Size);
  ObjectInfo noParts;
  noParts.UserDefined["X-Vorerero-Internal-Encrypted-Multipart"] = "";
  EXPECT_FALSE(isEncryptedMultipart(noParts));
}

TEST(ObjectInfoCryptoTest, GetDecryptedRange) {
  struct Case {
    const char* name;
    ObjectInfo oi;
    // Empty stands for a read of the whole object and is passed as a null pointer below.
    std::optional<HTTPRangeSpec> rs;
    DecryptedRange want;
  };
  const ObjectInfo single = encryptedObject(200000);  // 3 whole packages and 3392 bytes
  const ObjectInfo multi = encryptedMultipart({70000, 1000});
  const int64_t part0 = multi.Parts[0].Size;  // 65568 + 4464 + 32
  // Expected values are in the order EncOff, EncLength, SkipLen, SeqNumber, PartStart. Whole
  // packages are read even for two bytes. The suffix starts at plaintext 199990, so it skips
  // 199990 - 196608 = 3382 bytes of package 3. Across parts, the rest of part 0 (4496) and all of
  // part 1 (1032) are read. In the second part the sequence number starts again at 0.
  const Case cases[] = {
      {"whole object", single, std::nullopt, {0, single.Size, 0, 0, 0}},
      {"second package exactly", single, HTTPRangeSpec{false, 65536, 131071}, {kPkg, kPkg, 0, 1, 0}},
      {"two bytes at a package start", single, HTTPRangeSpec{false, 65536, 65537}, {kPkg, kPkg, 0, 1, 0}},
      {"across a package boundary", single, HTTPRangeSpec{false, 100, 70000}, {0, 2 * kPkg, 100, 0, 0}},
      {"suffix in the short last package",
       single,
       HTTPRangeSpec{true, -10, -1},
       {3 * kPkg, single.Size - 3 * kPkg, 199990 - 3 * 65536, 3, 0}},
      {"whole multipart object", multi, std::nullopt, {0, multi.Size, 0, 0, 0}},
      {"across parts", multi, HTTPRangeSpec{false, 69999, 70000}, {kPkg, part0 + 1032 - kPkg, 69999 - 65536, 1, 0}},
      {"inside the second part", multi, HTTPRangeSpec{false, 70010, -1}, {part0, 1032, 10, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.oi.GetDecryptedRange(c.rs ? &*c.rs : nullptr);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->EncOff, c.want.EncOff);
    EXPECT_EQ(got->EncLength, c.want.EncLength);
    EXPECT_EQ(got->SkipLen, c.want.SkipLen);
    EXPECT_EQ(got->SeqNumber, c.want.SeqNumber);
    EXPECT_EQ(got->PartStart, c.want.PartStart);
  }
  // The last byte is 199999, so a range starting at 200000 holds nothing and is an error, not an
  // empty read.
  HTTPRangeSpec beyond{false, 200000, -1};
  EXPECT_EQ(single.GetDecryptedRange(&beyond).error(), errInvalidRange);
}

}  // namespace
}  // namespace vorerero::cmd
