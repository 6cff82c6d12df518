/*
 * Turns certificate, key and optional password files into the TLSProvider the server uses.
 * NewTLSProvider reads the files, collects the DNS names of the chain, then checks and decrypts
 * the key, and last derives the endpoints. The helpers work on PEM text in memory, cut into blocks
 * by nextPEMBlock, and hand each block to OpenSSL. Each failure returns at once with the stage it
 * happened in put before the message, so no partly filled provider is returned.
 */
#include "cmd/startup/tls_provider.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <sstream>

#include "cmd/acme/ec_key.h"
#include "cmd/runtime/tables.h"
#include "cmd/startup/net_helpers.h"

namespace vorerero::startup {

namespace {

// These deleters tie OpenSSL objects to unique_ptr, so that the many early returns below release
// them.
struct bioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct x509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct pkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using bioPtr = std::unique_ptr<BIO, bioFree>;
using x509Ptr = std::unique_ptr<X509, x509Free>;
using pkeyPtr = std::unique_ptr<EVP_PKEY, pkeyFree>;

std::string opensslError() { return acme::OpenSSLError(); }

// Binary mode keeps the bytes as they are, which matters for the password file. An empty file is
// no error: inserting its buffer sets the fail bit of ss, but str() still gives an empty string.
Result<std::string> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Unexpected(errors::Errorf("open {}: {}", path, std::strerror(errno)));
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The result is a view into s and must not outlive it. Text made up of blanks alone gives an empty
// view.
std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// The text of one PEM block starting at the first "-----BEGIN" of s.
struct pemBlock {
  std::string text;  // the whole block
  std::string rest;  // what follows it
  bool found = false;
};
// Text before the first BEGIN is skipped without notice. The marker "-----BEGIN " is 11 characters
// long, so the type starts at begin + 11, and the END line must name the same type. If a marker is
// missing, found stays false and both strings stay empty.
pemBlock nextPEMBlock(std::string_view s) {
  pemBlock out;
  auto begin = s.find("-----BEGIN ");
  if (begin == std::string_view::npos) return out;
  auto typeEnd = s.find("-----", begin + 11);
  if (typeEnd == std::string_view::npos) return out;
  std::string type(s.substr(begin + 11, typeEnd - begin - 11));
  std::string endMarker = "-----END " + type + "-----";
  auto end = s.find(endMarker, typeEnd);
  if (end == std::string_view::npos) return out;
  out.text = std::string(s.substr(begin, end + endMarker.size() - begin)) + "\n";
  // This has to be a copy: parsePublicCertNames assigns it to the very string that s views.
  out.rest = std::string(s.substr(end + endMarker.size()));
  out.found = true;
  return out;
}

// The message goes in as an argument, not as the format, so braces inside it are left as they are.
Error uiError(const cmd::uiErr& e) { return errors::Errorf("{}", e.Message()); }
// The invalid-certificate error with its message replaced.
Error invalidCertificate(std::string msg) {
  auto e = cmd::uiErrInvalidCertificate({});
  e.msg = std::move(msg);
  return uiError(e);
}

}  // namespace

// Walks the chain block by block until only blanks remain, so text after the last block is an
// error. Names are kept in order with duplicates, and a chain without DNS names gives an empty
// list, not an error; the subject's common name is not consulted.
Result<std::vector<std::string>> parsePublicCertNames(const std::string& pem) {
  std::string rest(trim(pem));
  if (rest.empty()) return Unexpected(errors::New("empty public certificate file"));
  std::vector<std::string> names;
  while (!trim(rest).empty()) {
    auto block = nextPEMBlock(rest);
    if (!block.found) return Unexpected(errors::New("could not read PEM block from data"));
    // The BIO reads block.text in place without copying it, so the block has to live longer than
    // the BIO.
    bioPtr bio(BIO_new_mem_buf(block.text.data(), static_cast<int>(block.text.size())));
    // The block's type is not checked: its content must be a certificate.
    x509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
      // A block of another type: read its bytes as a certificate.
      bioPtr again(BIO_new_mem_buf(block.text.data(), static_cast<int>(block.text.size())));
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* data = nullptr;
      long len = 0;
      // PEM_read_bio accepts a block of any type, where the call above skips those not labelled as
      // certificates.
      if (PEM_read_bio(again.get(), &name, &header, &data, &len) == 1) {
        // d2i_X509 moves the pointer it is given, so a second pointer is used and data keeps the
        // address that must be freed.
        const unsigned char* p = data;
        cert.reset(d2i_X509(nullptr, &p, len));
      }
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
      if (!cert) return Unexpected(errors::Errorf("x509: {}", opensslError()));
    }
    // The result is null when the certificate has no such extension; the loop condition covers
    // that, and GENERAL_NAMES_free accepts null.
    auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans); ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
      if (g->type != GEN_DNS) continue;
      const auto* s = g->d.dNSName;
      // The length is passed explicitly because an ASN.1 string need not end in a zero byte.
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                         static_cast<size_t>(ASN1_STRING_length(s)));
    }
    GENERAL_NAMES_free(sans);
    rest = block.rest;
  }
  return names;
}

Result<std::string> loadX509KeyPair(const std::string& certPEM, const std::string& keyPEM,
                                    const std::string& password) {
  // Only the first block is used as the key, and anything but blanks after it is refused. A file
  // that puts an EC PARAMETERS block before the key is therefore refused too.
  auto block = nextPEMBlock(keyPEM);
  if (!block.found) return Unexpected(invalidCertificate("The private key holds no PEM block"));
  if (!trim(block.rest).empty()) {
    return Unexpected(invalidCertificate("The private key contains additional data"));
  }
  // This header marks the traditional PEM encryption. It decides between a password error and a
  // general certificate error when reading the key fails.
  bool encrypted = block.text.find("DEK-Info") != std::string::npos;
  if (encrypted && password.empty()) return Unexpected(uiError(cmd::uiErrMissingKeyPassword({})));
  bioPtr bio(BIO_new_mem_buf(block.text.data(), static_cast<int>(block.text.size())));
  // OpenSSL hands the callback a non-const pointer, hence the copy. The callback returns the
  // number of bytes and adds no terminator; having one also keeps OpenSSL from asking for a
  // password on the terminal.
  std::string pw = password;
  pkeyPtr key(PEM_read_bio_PrivateKey(
      bio.get(), nullptr,
      [](char* buf, int size, int, void* u) -> int {
        const auto* p = static_cast<const std::string*>(u);
        int n = std::min<int>(size, static_cast<int>(p->size()));
        std::memcpy(buf, p->data(), static_cast<size_t>(n));
        return n;
      },
      &pw));
  if (!key) {
    std::string why = opensslError();
    if (encrypted) return Unexpected(uiError(cmd::uiErrWrongKeyPassword(errors::Errorf("{}", why))));
    return Unexpected(invalidCertificate(why));
  }
  bioPtr certBio(BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size())));
  // Reads the first certificate of the chain, so the server's own certificate has to come before
  // the intermediates.
  x509Ptr leaf(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!leaf) return Unexpected(invalidCertificate("tls: failed to find any PEM data in certificate input"));
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    // The failed check leaves an entry in the thread's error queue, which could otherwise turn up
    // in the message of a later, unrelated failure.
    ERR_clear_error();
    return Unexpected(invalidCertificate("tls: private key does not match public key"));
  }
  if (EVP_PKEY_base_id(key.get()) == EVP_PKEY_EC) {
    char curve[64] = {};
    size_t len = 0;
    EVP_PKEY_get_utf8_string_param(key.get(), "group", curve, sizeof curve, &len);
    std::string c(curve, len);
    // OpenSSL reports its own group names, so secp384r1 is shown as P-384. A P-256 key reports
    // prime256v1, matches neither name and passes.
    std::string shown = c == "secp384r1" ? "P-384" : c == "secp521r1" ? "P-521" : c;
    if (shown == "P-384" || shown == "P-521") {
      return Unexpected(invalidCertificate(fmt::format("tls: the ECDSA curve '{}' is not supported", shown)));
    }
  }
  bioPtr out(BIO_new(BIO_s_mem()));
  // Without a cipher the key is written unencrypted, whatever form it was read in.
  PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  // data points into the memory of the BIO, so the text is copied before out is destroyed.
  return std::string(data, static_cast<size_t>(n));
}

Result<TLSProvider> NewTLSProvider(const std::string& listenAddr, const std::string& port, const std::string& certFile,
                                   const std::string& keyFile, const std::string& keyPasswordFile) {
  auto cert = readFile(certFile);
  if (!cert) return Unexpected(errors::Errorf("failed to read certificate: {}", cert.error()));
  auto key = readFile(keyFile);
  if (!key) return Unexpected(errors::Errorf("failed to read key file: {}", key.error()));
  std::string password;
  if (!keyPasswordFile.empty()) {
    auto pw = readFile(keyPasswordFile);
    if (!pw) return Unexpected(errors::Errorf("failed to read key password file: {}", pw.error()));
    password = *pw;  // byte for byte, a final line break included
  }
  auto names = parsePublicCertNames(*cert);
  if (!names) return Unexpected(errors::Errorf("failed to parse public cert: {}", names.error()));
  auto plainKey = loadX509KeyPair(*cert, *key, password);
  if (!plainKey) return Unexpected(errors::Errorf("failed to load X509 key pair: {}", plainKey.error()));
  TLSProvider p;
  p.Certificate = std::make_shared<cmd::TLSCertificate>(cmd::TLSCertificate{*cert, *plainKey});
  if (listenAddr == ":" + port && !names->empty()) {
    for (const auto& n : *names) p.Endpoints.push_back(fmt::format("https://{}:{}", n, port));
  } else {
    p.Endpoints = GetAPIEndpoints(listenAddr, true);
  }
  return p;
}

}  // namespace vorerero::startup
