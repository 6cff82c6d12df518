/*
 * Checks digests and HMACs against known hex values, then the behaviour around them: Sum in
 * mid-stream, Reset, and comparison of equal, different and unequally long inputs.
 */
#include "pkg/base/digest.h"

#include <gtest/gtest.h>

#include "pkg/base/encoding.h"

namespace vorerero::digest {
namespace {

using encoding::HexEncode;

TEST(DigestTest, KnownDigests) {
  EXPECT_EQ(HexEncode(MD5("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(HexEncode(SHA1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(HexEncode(SHA256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(DigestTest, IncrementalEqualsOneShotAndSumDoesNotFinish) {
  Hasher h(Algorithm::kSHA256);
  h.Update("a");
  // Taken between two updates: if Sum finalised the live context, the later "abc" digest could not
  // come out right.
  std::string partial = h.Sum();
  h.Update("bc");
  EXPECT_EQ(partial, SHA256("a"));
  EXPECT_EQ(h.Sum(), SHA256("abc"));
  // Reset must drop the absorbed "abc" but keep SHA-256, giving the digest of no input.
  h.Reset();
  EXPECT_EQ(h.Sum(), SHA256(""));
}

// RFC 4231 test case 2 and the empty-key case used by signers.
TEST(DigestTest, HmacVectors) {
  const std::string data = "what do ya want for nothing?";
  EXPECT_EQ(HexEncode(HmacSum(Algorithm::kSHA256, "Jefe", data)),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(HexEncode(HmacSum(Algorithm::kSHA512, "Jefe", data)),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d"
            "4a6b4b636e070a38bce737");
  EXPECT_EQ(HexEncode(HmacSum(Algorithm::kSHA1, "Jefe", data)), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  // The empty key takes the constructor's branch that passes a pointer to a dummy byte with length
  // 0.
  EXPECT_EQ(HexEncode(HmacSum(Algorithm::kSHA256, "", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(DigestTest, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  // A prefix must fail on length alone, before any bytes are compared.
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
}

}  // namespace
}  // namespace vorerero::digest
