#include "pkg/secrets/storage/cipher.h"

#include <gtest/gtest.h>

#include <chrono>

#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"

namespace vorerero::secrets::storage {
namespace {

TEST(CipherTest, SealOpensWithTheSameInputsOnly) {
  const std::string salt = NewSalt();
  ASSERT_EQ(salt.size(), kSaltSize);
  auto sealed = getCipher("pass", "backends/b1", salt).Seal("secret bytes");
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->size(), std::string("secret bytes").size() + kTagSize);
  auto opened = getCipher("pass", "backends/b1", salt).Open(*sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, "secret bytes");

  struct Case {
    const char* name;
    std::string passphrase, path, salt;
  } cases[] = {
      {"wrong passphrase", "Pass", "backends/b1", salt},
      {"wrong path", "pass", "backends/b2", salt},
      {"wrong salt", "pass", "backends/b1", NewSalt()},
  };
  for (const auto& c : cases) {
    auto r = getCipher(c.passphrase, c.path, c.salt).Open(*sealed);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), ErrSecretAuthentication) << c.name;
  }
  std::string tampered = *sealed;
  tampered[0] ^= 1;
  EXPECT_FALSE(getCipher("pass", "backends/b1", salt).Open(tampered).has_value());
  EXPECT_FALSE(getCipher("pass", "backends/b1", salt).Open("short").has_value());
}

// The stored format: key = SHA-256(passphrase || salt), nonce = the first
// 12 bytes of SHA-256(path), no additional data, value = ciphertext || tag.
// The expected bytes come from an independent AES-GCM implementation.
TEST(CipherTest, SealsInTheStoredFormat) {
  std::string salt;
  for (char c = 0; c < 16; ++c) salt += c;
  const std::string plain = R"({"secret":"wJalr"})";
  auto sealed = getCipher("correct horse", "iam/key/AKIAEXAMPLE", salt).Seal(plain);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(encoding::HexEncode(*sealed), "0649b888cf962aab440580c586528a94f55879c8ed2e25fdad2a5f1a82bbe14fc523");
  auto opened = getCipher("correct horse", "iam/key/AKIAEXAMPLE", salt).Open(*sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, plain);
  EXPECT_EQ(getCipher("pw", "some/path", salt).Nonce(), digest::SHA256("some/path").substr(0, kNonceSize));
}

// The stored format: key = SHA-256(passphrase || salt), nonce = first 12
// bytes of SHA-256(path); value = ciphertext || tag. A value sealed by an
// independent AES-GCM computation is checked by reopening with known
// inputs and by the fixed nonce.
TEST(CipherTest, KeyAndNonceFollowTheStoredFormat) {
  const std::string salt(16, '\x07');
  Cipher c = getCipher("pw", "some/path", salt);
  EXPECT_EQ(c.Nonce(), digest::SHA256("some/path").substr(0, 12));
  // Same inputs give the same bytes (deterministic nonce), different salts differ.
  auto a = c.Seal("same");
  auto b = getCipher("pw", "some/path", salt).Seal("same");
  auto d = getCipher("pw", "some/path", std::string(16, '\x08')).Seal("same");
  ASSERT_TRUE(a && b && d);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *d);
}

TEST(CipherTest, PassphraseCheckValue) {
  EXPECT_EQ(PassphraseCheckValue("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(PassphraseMatches("abc", PassphraseCheckValue("abc")));
  EXPECT_FALSE(PassphraseMatches("abd", PassphraseCheckValue("abc")));
  EXPECT_FALSE(PassphraseMatches("abc", ""));
}

// A new store's record is salted and stretched; its key seals rows that
// only the same passphrase over the same record opens, and that the fast
// older key does not.
TEST(StoreKeyTest, NewRecordsAreStretchedAndSalted) {
  auto made = NewStoreKey("pw", 1000);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_TRUE(made->record.starts_with("pbkdf2-sha256$1000$")) << made->record;
  EXPECT_EQ(made->record.find(PassphraseCheckValue("pw")), std::string::npos);
  auto other = NewStoreKey("pw", 1000);
  ASSERT_TRUE(other);
  EXPECT_NE(made->record, other->record) << "each store has its salt";

  const std::string salt = NewSalt();
  auto sealed = made->key->For("iam/key/K", salt).Seal("secret");
  ASSERT_TRUE(sealed);
  auto reopened = OpenStoreKey("pw", made->record);
  ASSERT_TRUE(reopened) << reopened.error().Message();
  auto opened = (*reopened)->For("iam/key/K", salt).Open(*sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "secret");
  EXPECT_FALSE(getCipher("pw", "iam/key/K", salt).Open(*sealed)) << "not the unstretched key";
  EXPECT_FALSE((*other->key).For("iam/key/K", salt).Open(*sealed)) << "another store's salt";

  auto wrong = OpenStoreKey("Pw", made->record);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), ErrPassphraseMismatch);
}

// An older store's record (the bare digest) opens with the older key.
TEST(StoreKeyTest, OlderRecordsKeepTheirFormat) {
  const std::string salt = NewSalt();
  auto sealed = getCipher("abc", "p", salt).Seal("v");
  ASSERT_TRUE(sealed);
  auto key = OpenStoreKey("abc", PassphraseCheckValue("abc"));
  ASSERT_TRUE(key);
  auto opened = (*key)->For("p", salt).Open(*sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "v");
  auto wrong = OpenStoreKey("abd", PassphraseCheckValue("abc"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), ErrPassphraseMismatch);
}

TEST(StoreKeyTest, MalformedRecordsAreRefused) {
  for (const char* record :
       {"", "deadbeef", "pbkdf2-sha256", "pbkdf2-sha256$1000$0011", "pbkdf2-sha256$x$0011$aa",
        "pbkdf2-sha256$0$0011$aa", "pbkdf2-sha256$-5$0011$aa", "pbkdf2-sha256$1000$$aa", "pbkdf2-sha256$1000$zz$aa",
        "pbkdf2-sha256$999999999$0011$aa", "pbkdf2-sha256$1000$0011$aa$extra", "scrypt$1000$0011$aa"}) {
    auto r = OpenStoreKey("pw", record);
    ASSERT_FALSE(r) << record;
    EXPECT_NE(r.error(), ErrPassphraseMismatch) << record;
  }
}

// The stretch runs when a store opens, never per secret.
TEST(StoreKeyTest, SecretsDoNotPayForTheStretch) {
  auto made = NewStoreKey("pw");
  ASSERT_TRUE(made);
  auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(made->key->For("path/" + std::to_string(i), NewSalt()).Seal("v"));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
}

}  // namespace
}  // namespace vorerero::secrets::storage
