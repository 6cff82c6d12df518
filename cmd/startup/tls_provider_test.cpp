/*
 * Checks key pair loading and name parsing against certificates and keys generated in memory, so
 * no fixture files are needed and nothing expires. certFor and keyPEM produce the PEM texts, both
 * through bioText, and the test feeds matching and mismatched combinations of them to
 * loadX509KeyPair and parsePublicCertNames.
 */
#include "cmd/startup/tls_provider.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace vorerero::startup {
namespace {

// Takes over the BIO and frees it, so callers must not use it afterwards. The text is copied first
// because data points into the BIO's own memory.
std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// A self-signed certificate for names over key, in PEM.
std::string certFor(EVP_PKEY* key, const std::vector<std::string>& names) {
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* n = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("t"), -1, -1, 0);
  // Using the subject as issuer is what makes the certificate self-signed, together with signing
  // by the same key below.
  X509_set_issuer_name(x, n);
  if (!names.empty()) {
    std::string san;
    // Two names become "DNS:a.example,DNS:b.example", the syntax the extension parser expects.
    // With no names the extension is left out entirely.
    for (const auto& name : names) san += (san.empty() ? "DNS:" : ",DNS:") + name;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the fields and extensions set before it.
  X509_sign(x, key, EVP_sha256());
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  X509_free(x);
  return bioText(b);
}

// The key in PEM; with a password, the legacy encryption marked by DEK-Info.
std::string keyPEM(EVP_PKEY* key, const std::string& password = "") {
  BIO* b = BIO_new(BIO_s_mem());
  if (password.empty()) {
    // The traditional writer is needed here: the usual one writes PKCS#8, whose encryption carries
    // no DEK-Info header.
    PEM_write_bio_PrivateKey_traditional(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PrivateKey_traditional(b, key, EVP_aes_128_cbc(),
                                         reinterpret_cast<unsigned char*>(const_cast<char*>(password.data())),
                                         static_cast<int>(password.size()), nullptr, nullptr);
  }
  return bioText(b);
}

struct keyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

TEST(TLSKeyPair, RefusesWhatCannotServe) {
  // The RSA key is the one the certificate belongs to, the P-256 key is a valid stranger, and the
  // P-384 key has an unsupported curve.
  std::unique_ptr<EVP_PKEY, keyFree> rsa(EVP_RSA_gen(2048));
  std::unique_ptr<EVP_PKEY, keyFree> other(EVP_EC_gen("P-256"));
  std::unique_ptr<EVP_PKEY, keyFree> p384(EVP_EC_gen("P-384"));
  const std::string cert = certFor(rsa.get(), {"a.example", "b.example"});
  const std::string key = keyPEM(rsa.get());
  // A password file's final line break is part of the password.
  const std::string encrypted = keyPEM(rsa.get(), "pw\n");
  // Guards the test data: without this header the password cases below would take the branch for
  // unencrypted keys.
  ASSERT_NE(encrypted.find("DEK-Info"), std::string::npos);

  EXPECT_TRUE(loadX509KeyPair(cert, key, ""));
  EXPECT_TRUE(loadX509KeyPair(cert, encrypted, "pw\n"));
  struct Case {
    std::string cert, key, password, want;
  };
  // Each row breaks one thing and leaves the rest valid. The P-384 row brings its own matching
  // certificate, because the match is checked before the curve and would otherwise fail first.
  const Case cases[] = {
      {cert, key + keyPEM(other.get()), "", "The private key contains additional data"},
      {cert, encrypted, "", "Missing TLS password"},
      {cert, keyPEM(other.get()), "", "tls: private key does not match public key"},
      {certFor(p384.get(), {}), keyPEM(p384.get()), "", "tls: the ECDSA curve 'P-384' is not supported"},
      {cert, "no key here", "", "The private key holds no PEM block"},
  };
  for (const auto& c : cases) {
    auto r = loadX509KeyPair(c.cert, c.key, c.password);
    ASSERT_FALSE(r) << c.want;
    // Only the beginning is compared, so a message may go on after the expected text.
    EXPECT_EQ(r.error().Message().substr(0, c.want.size()), c.want);
  }
  // A wrong password: the error reads as the decryption failure itself.
  auto wrong = loadX509KeyPair(cert, encrypted, "pw");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().Message().find("bad decrypt"), std::string::npos) << wrong.error().Message();
  auto names = parsePublicCertNames(cert);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(parsePublicCertNames("  \n").error().Message(), "empty public certificate file");
  EXPECT_EQ(parsePublicCertNames(cert + "trailing text").error().Message(), "could not read PEM block from data");
}

}  // namespace
}  // namespace vorerero::startup
