/*
 * Exercises reads of SSE-C objects from stored bytes back to plaintext. The fixture seals one
 * object key under a customer key, and its builders encrypt plaintext into stored_ and return the
 * matching record. read() then maps a range to stored bytes, decrypts them and trims the result.
 * Each builder call replaces stored_, so an object must be read before the next one is built.
 */
#include "cmd/object_decryption.h"

#include <gtest/gtest.h>

#include "cmd/crypto/dare.h"
#include "cmd/crypto/error.h"
#include "cmd/crypto/metadata.h"
#include "cmd/crypto/part_key.h"
#include "cmd/errors/encryption_errors.h"
#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "pkg/ioutil/skip_reader.h"

namespace vorerero::cmd {
namespace {

// Since 7 is odd, the bytes run through all 256 values before repeating. Different seeds give
// different bytes at the same index, so the plaintext of one part cannot pass for another's.
std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed)) & 0xff);
  return s;
}

std::string b64(std::span<const uint8_t> b) {
  return encoding::Base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// SSE-C objects as a store that wrote them holds them: the object key
// sealed under the customer key in the metadata, the data DARE-encrypted.
class SSECReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_.fill(0x11);
    objectKey_.bytes.fill(0x22);
    std::array<uint8_t, 32> iv{};
    iv.fill(0x33);
    // The seal is bound to the path "bucket/dir/obj", so the records built below must name that
    // same bucket and object for the key to unseal.
    auto sealed = crypto::SealObjectKey(client_, objectKey_, iv, crypto::SealAlgorithm, "SSE-C", "bucket/dir/obj");
    ASSERT_TRUE(sealed.has_value());
    meta_[std::string(crypto::MetaIV)] = b64(sealed->IV);
    meta_[std::string(crypto::MetaAlgorithm)] = sealed->Algorithm;
    meta_[std::string(crypto::MetaSealedKeySSEC)] = b64(sealed->Key);
  }

  ObjectInfo single(const std::string& plain) {
    ObjectInfo oi;
    oi.Bucket = "bucket";
    oi.Name = "dir/obj";
    oi.UserDefined = meta_;
    stored_ = *crypto::dare::Encrypt(plain, {.key = objectKey_.bytes});
    oi.Size = static_cast<int64_t>(stored_.size());
    return oi;
  }

  ObjectInfo multipart(const std::vector<std::pair<uint32_t, std::string>>& parts) {
    ObjectInfo oi;
    oi.Bucket = "bucket";
    oi.Name = "dir//./obj";  // cleans to the sealed path
    oi.UserDefined = meta_;
    oi.UserDefined[std::string(crypto::MetaMultipart)] = "";
    stored_.clear();
    for (const auto& [n, plain] : parts) {
      // The key is derived from the part's number, not its position: in a list of parts 1 and 3,
      // the second stream uses number 3.
      std::string s = *crypto::dare::Encrypt(plain, {.key = crypto::DerivePartKey(objectKey_.bytes, n)});
      oi.Parts.push_back({.Number = n, .Size = static_cast<int64_t>(s.size())});
      stored_ += s;
    }
    oi.Size = static_cast<int64_t>(stored_.size());
    return oi;
  }

  // The MD5 header covers the raw key bytes, not their base64 text. With copy set, the same values
  // go under the copy-source names instead.
  Header keyHeaders(const crypto::ClientKey& k, bool copy = false) const {
    Header h;
    const std::string raw(k.begin(), k.end());
    http::HeaderSet(h, copy ? crypto::SSECopyAlgorithm : crypto::SSECAlgorithm, "AES256");
    http::HeaderSet(h, copy ? crypto::SSECopyKey : crypto::SSECKey, encoding::Base64Encode(raw));
    http::HeaderSet(h, copy ? crypto::SSECopyKeyMD5 : crypto::SSECKeyMD5, encoding::Base64Encode(digest::MD5(raw)));
    return h;
  }

  // The plaintext of range rs, read the way the object reader reads it.
  Result<std::string> read(const ObjectInfo& oi, const Header& h, const HTTPRangeSpec* rs, bool copy = false) {
    VORERERO_TRY(DecryptedRange r, oi.GetDecryptedRange(rs));
    VORERERO_TRY(int64_t size, oi.DecryptedSize());
    VORERERO_TRY(int64_t length, GetLength(rs, size));
    // src holds just the stored slice, so EncOff has already been applied here. It is declared
    // before dec because the decrypting reader keeps using it.
    io::StringReader src(stored_.substr(static_cast<size_t>(r.EncOff), static_cast<size_t>(r.EncLength)));
    VORERERO_TRY(auto dec, DecryptBlocksRequestR(src, h, r.EncOff, r.EncLength, r.SeqNumber, r.PartStart, oi, copy));
    // Decryption starts at a package boundary, so the skip must come before the limit. For bytes
    // 70000 to 70009, package 1 starts at plaintext 65536: 4464 bytes are skipped, then 10 are
    // returned.
    ioutil::SkipReader skip(*dec, r.SkipLen);
    io::LimitReader limit(skip, length);
    return io::ReadAll(limit);
  }

  crypto::ClientKey client_{};
  crypto::ObjectKey objectKey_;
  Metadata meta_;
  // Stored bytes of the object built last; read() takes its slices from here, not from the
  // ObjectInfo.
  std::string stored_;
};

TEST_F(SSECReadTest, RightWrongAndMissingKeys) {
  const std::string plain = pattern(200000, 1);
  const ObjectInfo oi = single(plain);
  EXPECT_TRUE(*read(oi, keyHeaders(client_), nullptr) == plain);
  HTTPRangeSpec inside{false, 70000, 70009};
  EXPECT_EQ(*read(oi, keyHeaders(client_), &inside), plain.substr(70000, 10));
  HTTPRangeSpec suffix{true, -5, -1};
  EXPECT_EQ(*read(oi, keyHeaders(client_), &suffix), plain.substr(plain.size() - 5));

  crypto::ClientKey wrong = client_;
  wrong[0] ^= 1;
  EXPECT_EQ(read(oi, keyHeaders(wrong), nullptr).error(), crypto::ErrSecretKeyMismatch);
  // Without any headers an ordinary read fails on the algorithm, while a copy-source read without
  // copy headers reports the missing key.
  EXPECT_EQ(read(oi, Header{}, nullptr).error(), crypto::ErrInvalidCustomerAlgorithm);
  // A copy source is read with the copy-source keys only.
  EXPECT_TRUE(*read(oi, keyHeaders(client_, true), nullptr, true) == plain);
  EXPECT_EQ(read(oi, keyHeaders(client_), nullptr, true).error(), crypto::ErrMissingCustomerKey);

  Header both = keyHeaders(client_);
  http::HeaderSet(both, crypto::SSEHeader, "AES256");
  EXPECT_EQ(read(oi, both, nullptr).error(), crypto::ErrIncompatibleEncryptionMethod);

  ObjectInfo s3 = oi;
  // A key ID alone makes the metadata count as SSE-S3, even with the SSE-C sealed key still
  // present.
  s3.UserDefined[std::string(crypto::MetaKeyID)] = "k";
  EXPECT_EQ(read(s3, keyHeaders(client_), nullptr).error(), errKMSNotConfigured);
  ObjectInfo noKey = oi;
  noKey.UserDefined.erase(std::string(crypto::MetaSealedKeySSEC));
  EXPECT_EQ(read(noKey, keyHeaders(client_), nullptr).error(), errObjectTampered);

  // A flipped stored byte fails the read.
  stored_[100] ^= 1;
  // Byte 100 lies in the first package, so the object key still unseals and it is the package's
  // authentication that fails.
  EXPECT_EQ(read(oi, keyHeaders(client_), nullptr).error(), crypto::dare::ErrAuthentication);
}

TEST_F(SSECReadTest, MultipartPartsOneAndThreeUseTheirPartKeys) {
  const std::string p1 = pattern(70000, 2);
  const std::string p3 = pattern(1000, 3);
  const ObjectInfo oi = multipart({{1, p1}, {3, p3}});
  ASSERT_TRUE(isEncryptedMultipart(oi));
  EXPECT_TRUE(*read(oi, keyHeaders(client_), nullptr) == p1 + p3);
  // Ten bytes end part 1 and twenty begin part 3, so the reader has to change part keys in the
  // middle of the range.
  HTTPRangeSpec across{false, 69990, 70019};
  EXPECT_EQ(*read(oi, keyHeaders(client_), &across), (p1 + p3).substr(69990, 30));
  // Starts at part index 1, whose number is 3; plaintext offset 70010 is 10 bytes into that part.
  HTTPRangeSpec second{false, 70010, -1};
  EXPECT_EQ(*read(oi, keyHeaders(client_), &second), p3.substr(10));
}

TEST_F(SSECReadTest, ETags) {
  ObjectInfo oi = single("abc");
  const std::string md5 = digest::MD5("abc");
  const std::string sealed = encoding::HexEncode(*objectKey_.SealETag(md5));
  // 96 hex digits are 48 bytes: the 16-byte MD5 and 32 bytes added by sealing.
  ASSERT_EQ(sealed.size(), 96u);
  oi.ETag = sealed;
  // An ordinary read needs no key here: it shows the last 32 hex digits of the sealed ETag.
  EXPECT_EQ(*getDecryptedETag(Header{}, oi, false), sealed.substr(64));
  EXPECT_EQ(*getDecryptedETag(keyHeaders(client_, true), oi, true), encoding::HexEncode(md5));
  crypto::ClientKey wrong = client_;
  wrong[5] ^= 1;
  EXPECT_EQ(*getDecryptedETag(keyHeaders(wrong, true), oi, true), sealed);
  oi.ETag = std::string(32, 'e');
  EXPECT_EQ(*getDecryptedETag(Header{}, oi, true), oi.ETag);
  // A multipart object's ETag comes back as stored, even with the right copy-source key.
  ObjectInfo mp = multipart({{1, "x"}});
  mp.ETag = sealed;
  EXPECT_EQ(*getDecryptedETag(keyHeaders(client_, true), mp, true), sealed);
}

}  // namespace
}  // namespace vorerero::cmd
