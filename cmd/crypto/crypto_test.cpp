/*
 * Checks the two header helpers on hand-built maps and the size arithmetic of DARE streams in both
 * directions. The size cases take a plaintext size to its stored size and back, so a change to one
 * function without the other fails. The rest pins the limits, where one function saturates and the
 * other returns a named error.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>

#include "cmd/crypto/dare_size.h"
#include "cmd/crypto/error.h"
#include "cmd/crypto/metadata.h"

namespace vorerero::crypto {
namespace {

TEST(CryptoMetadataTest, IsEncryptedAndRemoveSensitiveHeaders) {
  EXPECT_FALSE(IsEncrypted({}));
  EXPECT_FALSE(IsEncrypted({{"X-Vorerero-Internal-compression", "snappy"}, {"content-type", "a/b"}}));
  // The empty value shows that the key's presence decides, not what it holds.
  EXPECT_TRUE(IsEncrypted({{"X-Vorerero-Internal-Encrypted-Multipart", ""}}));
  EXPECT_TRUE(IsEncrypted({{"X-Vorerero-Internal-Server-Side-Encryption-S3-Kms-Key-Id", "k"}}));

  // Whatever the case a client or a stored record used; the key's MD5 stays.
  const std::map<std::string, std::string> cases[] = {
      {{"X-Amz-Server-Side-Encryption-Customer-Key", "secret"},
       {"X-Amz-Copy-Source-Server-Side-Encryption-Customer-Key", "secret"},
       {"X-Amz-Server-Side-Encryption-Customer-Key-Md5", "md5"}},
      {{"x-amz-server-side-encryption-customer-key", "secret"},
       {"X-AMZ-COPY-SOURCE-SERVER-SIDE-ENCRYPTION-CUSTOMER-KEY", "secret"},
       {"x-amz-server-side-encryption-customer-key-md5", "md5"}},
  };
  // h is a copy, since the call edits the map in place and cases is const.
  for (auto h : cases) {
    RemoveSensitiveHeaders(h);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h.begin()->second, "md5");
  }
}

TEST(DARESizeTest, RoundTripsAndRejectsImpossibleSizes) {
  struct Case {
    int64_t plain;
    int64_t stored;
  };
  // 65537 bytes fill one package (65568 stored) and leave 1 byte, which takes 1 + 32 = 33.
  const Case cases[] = {
      {0, 0}, {1, 33}, {65536, 65568}, {65537, 65568 + 33}, {3 * 65536 + 100, 3 * 65568 + 132},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DAREEncryptedSize(c.plain), c.stored) << c.plain;
    auto back = DAREDecryptedSize(c.stored);
    ASSERT_TRUE(back.has_value()) << c.stored;
    EXPECT_EQ(*back, c.plain);
  }
  // 32 is a header and tag with no payload, and 65568 + 32 leaves that same remainder after a full
  // package.
  for (int64_t bad : {int64_t{1}, int64_t{32}, int64_t{65568 + 32}, int64_t{-1}}) {
    auto got = DAREDecryptedSize(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error(), ErrDARESizeInvalid);
  }
  // Sizes no stream has neither overflow nor turn negative.
  EXPECT_EQ(DAREEncryptedSize(kDAREMaxDecryptedSize), kDAREMaxEncryptedSize);
  // The first value is one past the limit; for the other two the plain arithmetic would overflow.
  for (int64_t beyond :
       {kDAREMaxDecryptedSize + 1, std::numeric_limits<int64_t>::max() - 1, std::numeric_limits<int64_t>::max()}) {
    EXPECT_EQ(DAREEncryptedSize(beyond), std::numeric_limits<int64_t>::max()) << beyond;
  }
  EXPECT_EQ(DAREEncryptedSize(-5), 0);
  auto huge = DAREDecryptedSize(kDAREMaxEncryptedSize + 1);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error(), ErrDARESizeTooLarge);
  EXPECT_EQ(vorerero::Error(crypto::Error{"broken"}).Message(), "broken");
}

}  // namespace
}  // namespace vorerero::crypto
