/*
 * Builds and reads the X.509 objects of issuance with OpenSSL: a signed request, a self-signed
 * certificate that lasts a week, and the dates and serial of a chain's first certificate. Both
 * builders put the name in the subject and, through sanExtension, in the SAN, and sign last
 * because the signature covers what was set before. Unique_ptrs hold the larger OpenSSL objects,
 * so early returns free them, while BIGNUMs and encoded buffers are freed by hand. No state is
 * kept between calls.
 */
#include "cmd/acme/certificates.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "pkg/base/random.h"

namespace vorerero::acme {

namespace {

// Makes a free function part of the deleter's type, so the pointers below need no deleter
// argument.
template <class T, void (*F)(T*)>
struct freer {
  void operator()(T* p) const { F(p); }
};
using x509Ptr = std::unique_ptr<X509, freer<X509, X509_free>>;
using reqPtr = std::unique_ptr<X509_REQ, freer<X509_REQ, X509_REQ_free>>;
using bioPtr = std::unique_ptr<BIO, freer<BIO, BIO_free_all>>;
using extPtr = std::unique_ptr<X509_EXTENSION, freer<X509_EXTENSION, X509_EXTENSION_free>>;
using extsPtr =
    std::unique_ptr<STACK_OF(X509_EXTENSION),
                    decltype([](STACK_OF(X509_EXTENSION) * s) { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); })>;
using octetPtr = std::unique_ptr<ASN1_OCTET_STRING, freer<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;

// OpenSSLError empties the error queue, so call this once per failure and before any other OpenSSL
// call.
Error sslErr(std::string_view what) { return errors::Errorf("{}: {}", what, OpenSSLError()); }

// For a.example the value is "DNS:a.example". Null when OpenSSL rejects it, which both callers
// check.
extPtr sanExtension(const std::string& name) {
  const std::string value = "DNS:" + name;
  return extPtr(X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, value.c_str()));
}

// ASN1_TIME_to_tm gives UTC, hence timegm; mktime would shift the result by the local zone.
std::chrono::system_clock::time_point timeOf(const ASN1_TIME* t) {
  tm parts{};
  ASN1_TIME_to_tm(t, &parts);
  return std::chrono::system_clock::from_time_t(timegm(&parts));
}

}  // namespace

Result<std::string> NewCSR(const ECKey& key, const std::string& name) {
  reqPtr req(X509_REQ_new());
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                             0);
  extsPtr exts(sk_X509_EXTENSION_new_null());
  extPtr san = sanExtension(name);
  if (!san) return Unexpected(sslErr("the CSR's name"));
  // The stack takes ownership, so san must let go of the extension or it would be freed twice.
  sk_X509_EXTENSION_push(exts.get(), san.release());
  // X509_REQ_sign returns the signature's length, not 1, so its failure test is <= 0.
  if (X509_REQ_add_extensions(req.get(), exts.get()) != 1 || X509_REQ_set_pubkey(req.get(), key.native()) != 1 ||
      X509_REQ_sign(req.get(), key.native(), EVP_sha256()) <= 0) {
    return Unexpected(sslErr("making the CSR"));
  }
  // The call with null only measures. The second one writes and moves p past the end, so it gets a
  // copy of the pointer.
  int n = i2d_X509_REQ(req.get(), nullptr);
  std::string der(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509_REQ(req.get(), &p);
  return der;
}

Result<cmd::TLSCertificate> NewChallengeCertificate(const std::string& name, std::string_view keyAuthorization) {
  auto key = ECKey::Generate();
  if (!key) return Unexpected(key.error());
  x509Ptr cert(X509_new());
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  const std::string serial = random::Bytes(16);
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), 16, nullptr);
  // Writes into the serial the certificate already owns, so bn alone is left to free.
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Validity starts an hour back, so a validator whose clock runs a little slow still accepts the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                             0);
  // Issuer equal to subject makes it self-issued; subject still belongs to cert and is not freed
  // here.
  X509_set_issuer_name(cert.get(), subject);
  X509_set_pubkey(cert.get(), key->native());
  extPtr san = sanExtension(name);
  if (!san || X509_add_ext(cert.get(), san.get(), -1) != 1) return Unexpected(sslErr("the challenge's name"));

  // extnValue holds the DER of Authorization ::= OCTET STRING (SIZE (32)).
  digest::Hasher h(digest::Algorithm::kSHA256);
  h.Update(keyAuthorization);
  const std::string sum = h.Sum();
  // The 32-byte digest becomes 34 bytes of DER (04 20, then the digest), which value wraps once
  // more as the extension's content.
  octetPtr inner(ASN1_OCTET_STRING_new());
  ASN1_OCTET_STRING_set(inner.get(), reinterpret_cast<const unsigned char*>(sum.data()), static_cast<int>(sum.size()));
  unsigned char* innerDER = nullptr;
  int innerLen = i2d_ASN1_OCTET_STRING(inner.get(), &innerDER);
  octetPtr value(ASN1_OCTET_STRING_new());
  ASN1_OCTET_STRING_set(value.get(), innerDER, innerLen);
  OPENSSL_free(innerDER);
  std::unique_ptr<ASN1_OBJECT, freer<ASN1_OBJECT, ASN1_OBJECT_free>> oid(OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1));
  // The 1 marks the extension critical, as RFC 8737 demands.
  extPtr acmeID(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, value.get()));
  if (!acmeID || X509_add_ext(cert.get(), acmeID.get(), -1) != 1) return Unexpected(sslErr("the acmeIdentifier"));
  if (X509_sign(cert.get(), key->native(), EVP_sha256()) <= 0) return Unexpected(sslErr("signing the challenge"));

  bioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert.get());
  char* data = nullptr;
  // data points into the BIO's own buffer, so it is copied out before bio goes.
  long n = BIO_get_mem_data(bio.get(), &data);
  return cmd::TLSCertificate{.CertPEM = std::string(data, static_cast<size_t>(n)), .KeyPEM = key->PEM()};
}

Result<LeafInfo> ParseLeaf(std::string_view chainPEM) {
  bioPtr bio(BIO_new_mem_buf(chainPEM.data(), static_cast<int>(chainPEM.size())));
  // Reads up to the end of the first certificate and ignores the rest, so the leaf must come
  // first.
  x509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return Unexpected(sslErr("reading the certificate"));
  LeafInfo info{.NotBefore = timeOf(X509_get0_notBefore(cert.get())),
                .NotAfter = timeOf(X509_get0_notAfter(cert.get())),
                .SerialHex = {}};
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
  char* hex = BN_bn2hex(bn);
  info.SerialHex = hex;
  OPENSSL_free(hex);
  BN_free(bn);
  return info;
}

}  // namespace vorerero::acme
