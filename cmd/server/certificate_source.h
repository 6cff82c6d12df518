// Where a TLS handshake's certificate comes from: one fixed chain, or a
// source asked per handshake with what the ClientHello says.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/base/error.h"

namespace vorerero::cmd {

// A certificate chain and its plain private key, in PEM form.
struct TLSCertificate {
  std::string CertPEM;
  std::string KeyPEM;
};

// What the server read from a ClientHello before the handshake.
struct ClientHelloInfo {
  // The SNI host name as sent ("" without one).
  std::string ServerName;
  // ALPN offered "acme-tls/1": a certificate authority validating a name.
  bool ACMEChallenge = false;
};

using CertificateCallback = std::function<void(Result<std::shared_ptr<const TLSCertificate>>)>;

// Thread safety: GetCertificate is called from every event loop at once.
class CertificateSource {
 public:
  virtual ~CertificateSource() = default;
  // Calls done exactly once, possibly before returning, possibly later on
  // another thread; never blocks the caller (a handshake that waits holds
  // no thread). An error fails that handshake.
  virtual void GetCertificate(const ClientHelloInfo& hello, CertificateCallback done) = 0;
};

}  // namespace vorerero::cmd
