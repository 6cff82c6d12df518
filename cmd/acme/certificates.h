// The X.509 pieces of issuance: the CSR of a name, the self-signed
// certificate that answers a TLS-ALPN-01 challenge (RFC 8737), and the
// dates of an issued chain.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "cmd/acme/ec_key.h"
#include "cmd/server/certificate_source.h"
#include "pkg/base/error.h"

namespace vorerero::acme {

// DER of a CSR for name (subject CN and the one DNS SAN), signed by key.
Result<std::string> NewCSR(const ECKey& key, const std::string& name);

// A fresh key and a self-signed certificate for name whose critical
// acmeIdentifier extension (1.3.6.1.5.5.7.1.31) holds the SHA-256 of
// keyAuthorization as a DER OCTET STRING.
Result<cmd::TLSCertificate> NewChallengeCertificate(const std::string& name, std::string_view keyAuthorization);

struct LeafInfo {
  std::chrono::system_clock::time_point NotBefore;
  std::chrono::system_clock::time_point NotAfter;
  std::string SerialHex;
};
// The first certificate of a PEM chain.
Result<LeafInfo> ParseLeaf(std::string_view chainPEM);

}  // namespace vorerero::acme
