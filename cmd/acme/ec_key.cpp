/*
 * Wraps a P-256 private key for ACME: makes or loads it, writes it as PEM, derives its public JWK
 * and thumbprint, and signs in the form JWS wants. Generate asks for the curve and FromPEM checks
 * it, and the fixed 32-byte widths in coordinate and SignES256 rely on that. Thumbprint hashes the
 * exact text JWK returns, so a change to one changes the other.
 */
#include "cmd/acme/ec_key.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"

namespace vorerero::acme {

namespace {

std::string b64url(std::string_view b) {
  return encoding::Base64Encode(b, encoding::Base64Alphabet::kURL, encoding::Padding::kRaw);
}

// Copies of the pointer share one EVP_PKEY, which is freed with the last of them.
std::shared_ptr<EVP_PKEY> own(EVP_PKEY* k) { return {k, EVP_PKEY_free}; }

bool isP256(EVP_PKEY* k) {
  if (EVP_PKEY_get_base_id(k) != EVP_PKEY_EC) return false;
  char curve[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve, &len) != 1) return false;
  // OpenSSL has two names for this one curve, so either is accepted.
  return std::string_view(curve, len) == "prime256v1" || std::string_view(curve, len) == "P-256";
}

std::string coordinate(EVP_PKEY* k, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &bn) != 1) return {};
  // Padded on the left to full width, as a JWK needs: a coordinate of 31 significant bytes still
  // gives 32, or 43 characters of base64url.
  std::string out(32, '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), 32);
  BN_free(bn);
  return out;
}

}  // namespace

// Reports the oldest queued error and drops the others, so that they cannot show up in a later,
// unrelated failure.
std::string OpenSSLError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

Result<ECKey> ECKey::Generate() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (k == nullptr) return Unexpected(errors::Errorf("generating a P-256 key: {}", OpenSSLError()));
  return ECKey(own(k));
}

Result<ECKey> ECKey::FromPEM(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (k == nullptr) return Unexpected(errors::Errorf("reading a private key: {}", OpenSSLError()));
  // Ownership is taken before the curve check, so a rejected key is freed too.
  auto key = own(k);
  if (!isP256(k)) return Unexpected(errors::New("the key is not an ECDSA P-256 key"));
  return ECKey(std::move(key));
}

std::string ECKey::PEM() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // No cipher is given, so the private key is written unencrypted.
  PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return {data, static_cast<size_t>(n)};
}

std::string ECKey::JWK() const {
  // Members in alphabetical order and no spaces: the canonical form of RFC 7638, which Thumbprint
  // depends on.
  return R"({"crv":"P-256","kty":"EC","x":")" + b64url(coordinate(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X)) +
         R"(","y":")" + b64url(coordinate(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y)) + R"("})";
}

std::string ECKey::Thumbprint() const {
  digest::Hasher h(digest::Algorithm::kSHA256);
  h.Update(JWK());
  return b64url(h.Sum());
}

Result<std::string> ECKey::SignES256(std::string_view data) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  // The call with a null buffer gives only an upper bound for the signature's length.
  if (EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return Unexpected(errors::Errorf("signing: {}", OpenSSLError()));
  }
  std::string der(len, '\0');
  // Sets len to the real length, which may be shorter than der (say 70 of 72), so the parse below
  // uses len.
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return Unexpected(errors::Errorf("signing: {}", OpenSSLError()));
  }
  // DER ECDSA-Sig-Value to the fixed-width r || s of JWS.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)),
                                                            ECDSA_SIG_free);
  if (!sig) return Unexpected(errors::Errorf("signing: {}", OpenSSLError()));
  std::string out(64, '\0');
  // Each half is padded to 32 bytes; a short r without its leading zero would shift s and spoil
  // the signature.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), reinterpret_cast<unsigned char*>(out.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), reinterpret_cast<unsigned char*>(out.data()) + 32, 32);
  return out;
}

}  // namespace vorerero::acme
