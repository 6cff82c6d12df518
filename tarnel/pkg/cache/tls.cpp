/*
 * Loads a certificate, its private key and a CA file, all PEM, into one LoadedTls. Certificate and
 * key must parse and belong together; the CA file is reduced to the certificates found in it, and
 * the certificate's SHA-256 fingerprint is added. OpenSSL keeps its errors in a queue per thread,
 * so failures handled here also empty it, or a later call could report a stale one.
 */
#include "tarnel/pkg/cache/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "pkg/base/digest.h"

namespace tarnel::cache::detail {

using vorerero::Result;
using vorerero::Unexpected;
namespace errors = vorerero::errors;

namespace {

// With the free function as a template argument the deleter holds no state, and unique_ptr skips
// it for null, so a failed parse needs no cleanup.
template <class T, void (*Free)(T*)>
struct deleter {
  void operator()(T* p) const { Free(p); }
};
using bioPtr = std::unique_ptr<BIO, deleter<BIO, BIO_free_all>>;
using x509Ptr = std::unique_ptr<X509, deleter<X509, X509_free>>;
using keyPtr = std::unique_ptr<EVP_PKEY, deleter<EVP_PKEY, EVP_PKEY_free>>;

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Unexpected(errors::Errorf("open {}: {}", path, std::strerror(errno)));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return Unexpected(errors::Errorf("read {}: {}", path, std::strerror(errno)));
  return s.str();
}

// Takes the oldest queued error, usually the root cause, and drops the rest. Call it right after
// the failure.
std::string opensslError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "no PEM data found";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The BIO reads the string in place without copying, so data must outlive it and stay unchanged;
// never pass a temporary.
bioPtr memBio(const std::string& data) { return bioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size()))); }

std::string toPem(X509* cert) {
  bioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(out.get(), cert);
  char* p = nullptr;
  const long n = BIO_get_mem_data(out.get(), &p);
  // The bytes belong to the BIO, so they are copied before it is freed.
  return std::string(p, static_cast<size_t>(n));
}

// A self-signed certificate of a key that is thrown away at once: as the
// only trusted root it verifies no one.
Result<std::string> untrustableRoot() {
  keyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  x509Ptr cert(X509_new());
  if (!key || !cert) return Unexpected(errors::Errorf("tls: {}", opensslError()));
  // Versions count from zero: 2 means X.509 v3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("no trusted roots"), -1,
                             -1, 0);
  // The issuer equals the subject, as a self-signed certificate requires.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  // Signing comes last because the signature covers every field set above.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return Unexpected(errors::Errorf("tls: {}", opensslError()));
  return toPem(cert.get());
}

}  // namespace

Result<LoadedTls> loadTls(const std::string& certFile, const std::string& keyFile, const std::string& caFile) {
  VORERERO_TRY(std::string certPem, readFile(certFile));
  VORERERO_TRY(std::string keyPem, readFile(keyFile));

  bioPtr certBio = memBio(certPem);
  x509Ptr cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!cert) return Unexpected(errors::Errorf("tls: certificate {}: {}", certFile, opensslError()));
  bioPtr keyBio = memBio(keyPem);
  keyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!key) return Unexpected(errors::Errorf("tls: key {}: {}", keyFile, opensslError()));
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return Unexpected(errors::New("tls: private key does not match public key"));
  }

  VORERERO_TRY(std::string caPem, readFile(caFile));
  std::string roots;
  bioPtr caBio = memBio(caPem);
  while (x509Ptr root{PEM_read_bio_X509(caBio.get(), nullptr, nullptr, nullptr)}) roots += toPem(root.get());
  // The loop ends on a read that finds no further certificate, which leaves an error queued even
  // after a good file.
  ERR_clear_error();
  // A CA file without certificates is accepted, but roots is never returned empty.
  if (roots.empty()) {
    VORERERO_TRY(roots, untrustableRoot());
  }

  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer itself, and it must be released with OPENSSL_free.
  const int derLen = i2d_X509(cert.get(), &der);
  if (derLen <= 0) return Unexpected(errors::Errorf("tls: certificate {}: {}", certFile, opensslError()));
  // Hashing the DER form makes the fingerprint independent of PEM line breaks and surrounding
  // text. It covers the first certificate in the file, while certPem is passed on whole, with any
  // chain that follows.
  std::string fingerprint = vorerero::digest::SHA256(std::string_view(reinterpret_cast<char*>(der), derLen));
  OPENSSL_free(der);
  return LoadedTls{{std::move(certPem), std::move(keyPem), std::move(roots)}, std::move(fingerprint)};
}

}  // namespace tarnel::cache::detail
