/*
 * Checks the SSE-C header and metadata parsers against their exact errors, then takes object keys
 * and ETags through sealing and back. Many failing inputs carry more than one defect, so they also
 * fix the order in which the parsers check. The sealing test needs no stored data, since it makes
 * its own sealed values with SealObjectKey and SealETag.
 */
#include "cmd/crypto/sse.h"

#include <gtest/gtest.h>

#include "cmd/crypto/error.h"
#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"

namespace vorerero::crypto {
namespace {

// An empty argument leaves its header out altogether, which is how the cases below express a
// missing header.
http::Header ssecHeaders(std::string_view algorithm, std::string_view key, std::string_view md5) {
  http::Header h;
  if (!algorithm.empty()) http::HeaderSet(h, SSECAlgorithm, std::string(algorithm));
  if (!key.empty()) http::HeaderSet(h, SSECKey, std::string(key));
  if (!md5.empty()) http::HeaderSet(h, SSECKeyMD5, std::string(md5));
  return h;
}

TEST(SSETest, ParsesCustomerKeyHeaders) {
  const std::string raw(32, 'k');
  const std::string key = encoding::Base64Encode(raw);
  // digest::MD5 gives the raw digest bytes, so they are base64-encoded here as the header needs.
  const std::string md5 = encoding::Base64Encode(digest::MD5(raw));
  struct Case {
    const char* name;
    http::Header h;
    vorerero::Error want;
  };
  // The 31-byte and 33-byte keys come with the MD5 of the 32-byte key. Their MD5 is therefore
  // wrong as well, and the expected error shows that the length is checked first.
  const Case cases[] = {
      {"lower-case algorithm", ssecHeaders("aes256", key, md5), ErrInvalidCustomerAlgorithm},
      {"no algorithm, checked before the key", ssecHeaders("", "", ""), ErrInvalidCustomerAlgorithm},
      {"no key", ssecHeaders("AES256", "", md5), ErrMissingCustomerKey},
      {"no key MD5", ssecHeaders("AES256", key, ""), ErrMissingCustomerKeyMD5},
      {"31-byte key", ssecHeaders("AES256", encoding::Base64Encode(std::string(31, 'k')), md5), ErrInvalidCustomerKey},
      {"33-byte key", ssecHeaders("AES256", encoding::Base64Encode(std::string(33, 'k')), md5), ErrInvalidCustomerKey},
      {"MD5 not base64", ssecHeaders("AES256", key, "!!"), ErrCustomerKeyMD5Mismatch},
      {"MD5 of another key", ssecHeaders("AES256", key, encoding::Base64Encode(digest::MD5("x"))),
       ErrCustomerKeyMD5Mismatch},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSSECHeaders(c.h).error(), c.want) << c.name;
  auto ok = ParseSSECHeaders(ssecHeaders("AES256", key, md5));
  ASSERT_TRUE(ok.has_value());
  // The parsed key is the decoded 32 bytes, not the header's text.
  EXPECT_EQ(std::string(ok->begin(), ok->end()), raw);

  http::Header s3;
  // Upper case shows that the comparison with "aws:kms" ignores case.
  http::HeaderSet(s3, SSEHeader, "AWS:KMS");
  EXPECT_FALSE(S3IsRequested(s3));
  http::HeaderSet(s3, SSEHeader, "");
  // The header is present, and its empty value is not "aws:kms", so it counts as SSE-S3.
  EXPECT_TRUE(S3IsRequested(s3));
}

TEST(SSETest, ParsesSealedKeyMetadata) {
  const std::string iv = encoding::Base64Encode(std::string(32, 'i'));
  const std::string key = encoding::Base64Encode(std::string(64, 's'));
  struct Case {
    MetadataMap m;
    const char* want;
  };
  // Presence is checked for all three entries before any value is decoded, and the IV before the
  // algorithm: with a 31-byte IV and the algorithm "unknown" together, the IV is the one reported.
  const Case cases[] = {
      {{{std::string(MetaIV), iv}}, "The object metadata is missing the internal seal algorithm"},
      {{{std::string(MetaAlgorithm), "DARE-SHA256"}}, "The object metadata is missing the internal encryption IV"},
      {{{std::string(MetaIV), iv}, {std::string(MetaAlgorithm), "DARE-SHA256"}},
       "The object metadata is missing the internal sealed key for SSE-C"},
      {{{std::string(MetaIV), encoding::Base64Encode(std::string(31, 'i'))},
        {std::string(MetaAlgorithm), "unknown"},
        {std::string(MetaSealedKeySSEC), key}},
       "The internal encryption IV is malformed"},
      {{{std::string(MetaIV), iv}, {std::string(MetaAlgorithm), "unknown"}, {std::string(MetaSealedKeySSEC), key}},
       "The internal seal algorithm is invalid and not supported"},
      {{{std::string(MetaIV), iv},
        {std::string(MetaAlgorithm), "DARE-SHA256"},
        {std::string(MetaSealedKeySSEC), encoding::Base64Encode(std::string(63, 's'))}},
       "The internal sealed key for SSE-C is invalid"},
  };
  for (const auto& c : cases) {
    auto got = ParseSSECMetadata(c.m);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
    // The type matters besides the text, because the API error mapping chooses its answer by the
    // record type.
    EXPECT_NE(errors::As<crypto::Error>(got.error()), nullptr) << c.want;
  }
}

TEST(SSETest, SealsAndUnsealsObjectKeysAndETags) {
  ClientKey client{};
  // One non-zero byte at a different place in each array keeps client key, object key and IV
  // distinct, so mixing them up would show.
  client[3] = 7;
  ObjectKey key;
  key.bytes[0] = 42;
  std::array<uint8_t, 32> iv{};
  iv[1] = 5;
  for (std::string_view alg : {SealAlgorithm, InsecureSealAlgorithm}) {
    auto sealed = SealObjectKey(client, key, iv, alg, "SSE-C", "bucket/a/b");
    ASSERT_TRUE(sealed.has_value());
    auto back = UnsealObjectKey(client, *sealed, "SSE-C", "bucket/a/b");
    ASSERT_TRUE(back.has_value()) << alg;
    EXPECT_EQ(back->bytes, key.bytes);
    ClientKey other = client;
    // A single flipped bit derives another sealing key under both algorithms.
    other[0] ^= 1;
    EXPECT_EQ(UnsealObjectKey(other, *sealed, "SSE-C", "bucket/a/b").error(), ErrSecretKeyMismatch);
  }
  // The v2 seal binds the object's path; the old one does not.
  auto v2 = *SealObjectKey(client, key, iv, SealAlgorithm, "SSE-C", "bucket/a/b");
  EXPECT_EQ(UnsealObjectKey(client, v2, "SSE-C", "bucket/a/c").error(), ErrSecretKeyMismatch);
  SealedKey unknown = v2;
  unknown.Algorithm = "other";
  // The algorithm is refused before any decryption, so the error names it instead of reporting a
  // key mismatch.
  EXPECT_EQ(UnsealObjectKey(client, unknown, "SSE-C", "bucket/a/b").error().Message(),
            "The sealing algorithm 'other' is not supported");

  EXPECT_EQ(*key.SealETag(""), "");
  const std::string md5 = digest::MD5("hello");
  auto sealedETag = key.SealETag(md5);
  ASSERT_TRUE(sealedETag.has_value());
  // 16 bytes of header, 16 of MD5 and 16 of tag make 48.
  EXPECT_EQ(sealedETag->size(), 48u);
  EXPECT_EQ(*UnsealETag(key, *sealedETag), md5);
  EXPECT_EQ(*UnsealETag(key, md5), md5);  // 16 bytes were never sealed
  // 17 bytes is the shortest input treated as sealed; it cannot even hold a header and a tag, so
  // decryption fails.
  EXPECT_FALSE(UnsealETag(key, std::string(17, 'x')).has_value());
}

}  // namespace
}  // namespace vorerero::crypto
