// TLS with automatic certificates (--hostnames): the certificate manager
// over the secrets storage, and the endpoints the banner shows.
#pragma once

#include <memory>
#include <string>

#include "cmd/acme/cache.h"
#include "cmd/startup/tls_provider.h"
#include "pkg/secrets/storage/secrets.h"

namespace vorerero::startup {

// The ACME client's cache: every entry at "acme/" + name of the storage.
class CertificatesCache final : public acme::Cache {
 public:
  explicit CertificatesCache(std::shared_ptr<secrets::SecretsStorage> storage) : secretsStorage_(std::move(storage)) {}
  Result<std::string> Get(const Context& ctx, const std::string& name) override;
  Error Put(const Context& ctx, const std::string& name, const std::string& data) override;
  Error Delete(const Context& ctx, const std::string& name) override;

 private:
  std::shared_ptr<secrets::SecretsStorage> secretsStorage_;
};

// Settings of the certificate authority, from the environment:
//   VORERERO_ACME_DIRECTORY  the directory URL (default Let's Encrypt's)
//   VORERERO_ACME_CA_FILE    a PEM file trusted for it besides the system's roots
//   VORERERO_ACME_CLOCK_OFFSET_FILE  tests: seconds added to the clock of
//                            expiry and renewal, read again on each use
struct AcmeSettings {
  std::string DirectoryURL = "https://acme-v02.api.letsencrypt.org/directory";
  std::string CAFile;
  std::string ClockOffsetFile;
};
AcmeSettings AcmeSettingsFromEnvironment();

// hostnames: comma-separated, blanks around each trimmed. Endpoints are
// "https://" + name, without a port. Never fails: a certificate that cannot
// be had fails the handshake that needed it.
TLSProvider NewAcmeTLSProvider(const std::string& hostnames, std::shared_ptr<secrets::SecretsStorage> storage,
                               const AcmeSettings& settings);

// The names of the comma-separated list, trimmed, empty ones dropped.
std::vector<std::string> splitHostnames(const std::string& hostnames);

}  // namespace vorerero::startup
