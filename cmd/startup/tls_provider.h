// TLS from certificate files: the chain and its key, checked and decrypted
// at start-up, and the endpoints the banner shows.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/server/http_server.h"
#include "pkg/base/error.h"

namespace vorerero::startup {

struct TLSProvider {
  // One of the two: a fixed chain, or a source asked per handshake.
  std::shared_ptr<const cmd::TLSCertificate> Certificate;
  std::shared_ptr<cmd::CertificateSource> Certificates;
  std::vector<std::string> ExtraProtocols;
  std::vector<std::string> Endpoints;
};

// listenAddr decides the endpoints: ":port" with certificates that name
// DNS names gives "https://name:port" for each, else the endpoints of the
// address.
Result<TLSProvider> NewTLSProvider(const std::string& listenAddr, const std::string& port, const std::string& certFile,
                                   const std::string& keyFile, const std::string& keyPasswordFile);

// The DNS names of every certificate of a PEM chain, in order.
Result<std::vector<std::string>> parsePublicCertNames(const std::string& pem);
// The plain private key of keyPEM (decrypted with password when it carries
// "DEK-Info"), checked against certPEM.
Result<std::string> loadX509KeyPair(const std::string& certPEM, const std::string& keyPEM, const std::string& password);

}  // namespace vorerero::startup
