// The encodings a certificate authority checks byte by byte: the JWS and
// its ES256 signature, the JWK thumbprint, the CSR and the acmeIdentifier
// extension of the challenge certificate.
#include "pkg/base/encoding.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <nlohmann/json.hpp>

#include "cmd/acme/certificates.h"
#include "cmd/acme/ec_key.h"
#include "cmd/acme/jws.h"
#include "pkg/base/digest.h"

namespace vorerero::acme {
namespace {

// A failed decode is recorded as a test failure and yields the empty string, so the test can go on
// without dereferencing a result that holds no value.
std::string unb64(const std::string& s) {
  auto r = encoding::Base64Decode(s, encoding::Base64Alphabet::kURL, encoding::Padding::kRaw);
  EXPECT_TRUE(r.has_value()) << s;
  return r.value_or("");
}

// Gives the raw 32 digest bytes, not hex: the tests encode them or append them to a DER header as
// they are.
std::string sha256(std::string_view s) {
  digest::Hasher h(digest::Algorithm::kSHA256);
  h.Update(s);
  return h.Sum();
}

// Verifies a JWS signature with the public key, as the CA does.
bool verifyES256(const ECKey& key, const std::string& signingInput, const std::string& rs) {
  // The halves are read at fixed offsets, r from bytes 0 to 31 and s from bytes 32 to 63, so a
  // shorter string would be read past its end.
  if (rs.size() != 64) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes ownership of both BIGNUMs, which is why only sig is freed below.
  ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(rs.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(rs.data()) + 32, 32, nullptr));
  // EVP_DigestVerify expects an ECDSA signature in DER, not as r || s, so it is re-encoded first.
  // With der null, i2d_ECDSA_SIG allocates the buffer, which OPENSSL_free releases at the end.
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key.native()) == 1 &&
            EVP_DigestVerify(md, der, static_cast<size_t>(len),
                             reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  return ok;
}

TEST(ECKey, PEMRoundTripKeepsTheJWKAndRefusesOtherCurves) {
  auto key = ECKey::Generate();
  ASSERT_TRUE(key.has_value());
  auto back = ECKey::FromPEM(key->PEM());
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->JWK(), key->JWK());
  // A well-formed private key on another curve, so that the curve is what FromPEM has to refuse;
  // the text "not a key" below covers input that is no PEM at all.
  EVP_PKEY* p384 = EVP_EC_gen("P-384");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, p384, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // data points into the BIO's own buffer, which has no terminator: the string is built from the
  // length, and before BIO_free.
  long n = BIO_get_mem_data(bio, &data);
  EXPECT_FALSE(ECKey::FromPEM(std::string(data, static_cast<size_t>(n))).has_value());
  BIO_free(bio);
  EVP_PKEY_free(p384);
  EXPECT_FALSE(ECKey::FromPEM("not a key").has_value());
}

TEST(ECKey, JWKHasTheThumbprintMembersInOrderAndFixedWidthCoordinates) {
  auto key = ECKey::Generate();
  ASSERT_TRUE(key.has_value());
  const std::string jwk = key->JWK();
  // nlohmann::json keeps object members sorted by name and dumps them without spaces, so
  // rebuilding the object from the parsed values gives the exact text the thumbprint needs.
  auto j = nlohmann::json::parse(jwk);
  // RFC 7638: the required members, sorted, no white space.
  EXPECT_EQ(jwk, nlohmann::json({{"crv", "P-256"}, {"kty", "EC"}, {"x", j["x"]}, {"y", j["y"]}}).dump());
  // An encoder that drops leading zero bytes would give 31 bytes or fewer for about one coordinate
  // in 256. The key is random, so such a mistake would show up only in some runs.
  EXPECT_EQ(unb64(j["x"]).size(), 32U);
  EXPECT_EQ(unb64(j["y"]).size(), 32U);
  // The hash covers the JWK text itself, so a change of member order or spacing in JWK() would
  // change the account's thumbprint and with it each key authorization.
  EXPECT_EQ(key->Thumbprint(), Base64URL(sha256(jwk)));
  EXPECT_EQ(KeyAuthorization("tok", *key), "tok." + key->Thumbprint());
}

TEST(JWS, HeaderCarriesJWKOrKidAndTheSignatureVerifies) {
  auto key = ECKey::Generate();
  ASSERT_TRUE(key.has_value());
  // The first case is a request made before an account exists, with no kid and a JSON payload; the
  // second names the account and has the empty payload.
  struct Case {
    std::string kid;
    std::string payload;
  } cases[] = {{"", R"({"termsOfServiceAgreed":true})"}, {"https://ca/acct/1", ""}};
  for (const auto& c : cases) {
    auto jws = SignJWS(*key, c.kid, "nonce-1", "https://ca/new", c.payload);
    ASSERT_TRUE(jws.has_value());
    auto j = nlohmann::json::parse(*jws);
    auto header = nlohmann::json::parse(unb64(j["protected"]));
    EXPECT_EQ(header["alg"], "ES256");
    EXPECT_EQ(header["nonce"], "nonce-1");
    EXPECT_EQ(header["url"], "https://ca/new");
    if (c.kid.empty()) {
      EXPECT_FALSE(header.contains("kid"));
      // The jwk is a nested object, not a string; dumped again, it must still be the canonical
      // text.
      EXPECT_EQ(header["jwk"].dump(), key->JWK());
    } else {
      EXPECT_FALSE(header.contains("jwk"));
      EXPECT_EQ(header["kid"], c.kid);
    }
    // A POST-as-GET has the empty payload, not "{}" or null.
    EXPECT_EQ(j["payload"], Base64URL(c.payload));
    // The signature covers the encoded text exactly as sent, so the input is joined from the two
    // base64url members and not from the decoded header.
    EXPECT_TRUE(verifyES256(*key, j["protected"].get<std::string>() + "." + j["payload"].get<std::string>(),
                            unb64(j["signature"])));
  }
}

TEST(CSR, NamesTheHostAndIsSignedByTheCertificateKey) {
  auto key = ECKey::Generate();
  ASSERT_TRUE(key.has_value());
  auto der = NewCSR(*key, "s3.vorerero.test");
  ASSERT_TRUE(der.has_value());
  // d2i_X509_REQ advances the pointer it is given, hence the separate variable p.
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size()));
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(X509_REQ_verify(req, key->native()), 1);
  // The extension stack and the decoded names are copies owned by the test, each released apart
  // from req.
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  auto* names = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(n->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName))), "s3.vorerero.test");
  GENERAL_NAMES_free(names);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_free(req);
}

TEST(ChallengeCertificate, HoldsTheCriticalAcmeIdentifierOfTheKeyAuthorization) {
  auto cert = NewChallengeCertificate("s3.vorerero.test", "token.thumb");
  ASSERT_TRUE(cert.has_value());
  BIO* bio = BIO_new_mem_buf(cert->CertPEM.data(), static_cast<int>(cert->CertPEM.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(x, nullptr);
  // The 1 accepts only the dotted form of the identifier. The search below starts after index -1,
  // which is at the first extension.
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  int at = X509_get_ext_by_OBJ(x, oid, -1);
  ASSERT_GE(at, 0);
  X509_EXTENSION* ext = X509_get_ext(x, at);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  // ext and v point into x, so x must stay alive until the value has been copied. The length is
  // passed because a digest may contain zero bytes.
  const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(ext);
  std::string value(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                    static_cast<size_t>(ASN1_STRING_length(v)));
  // DER OCTET STRING of 32 bytes: 04 20, then the digest.
  EXPECT_EQ(value, std::string("\x04\x20", 2) + sha256("token.thumb"));
  // Self-signed by the key delivered with it, for the name asked.
  auto key = ECKey::FromPEM(cert->KeyPEM);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(X509_verify(x, key->native()), 1);
  // A name length of 0 makes OpenSSL measure the string itself.
  EXPECT_EQ(X509_check_host(x, "s3.vorerero.test", 0, 0, nullptr), 1);
  ASN1_OBJECT_free(oid);
  X509_free(x);
  auto leaf = ParseLeaf(cert->CertPEM);
  ASSERT_TRUE(leaf.has_value());
  EXPECT_LT(leaf->NotBefore, leaf->NotAfter);
  EXPECT_FALSE(leaf->SerialHex.empty());
}

}  // namespace
}  // namespace vorerero::acme
