/*
 * Connects the certificate manager to the secrets storage and to the settings from the
 * environment. NewAcmeTLSProvider splits the host list, puts the storage behind a
 * CertificatesCache and gives both to the manager, which becomes the provider's source of
 * certificates. The cache adds no state of its own: its methods pass straight through to the
 * storage.
 */
#include "cmd/startup/acme_provider.h"

#include <cstdlib>
#include <fstream>

#include "cmd/acme/manager.h"
#include "cmd/acme/transport.h"

namespace vorerero::startup {

Result<std::string> CertificatesCache::Get(const Context& ctx, const std::string& name) {
  auto data = secretsStorage_->ReadACME(ctx, name);
  if (!data) return Unexpected(data.error());
  // A read that succeeds but finds no entry becomes ErrCacheMiss, while a storage failure keeps
  // its own error, so the caller can tell the two apart.
  if (!*data) return Unexpected(acme::ErrCacheMiss);
  return std::move(**data);
}

Error CertificatesCache::Put(const Context& ctx, const std::string& name, const std::string& data) {
  return secretsStorage_->WriteACME(ctx, name, data);
}

Error CertificatesCache::Delete(const Context& ctx, const std::string& name) {
  return secretsStorage_->DeleteACME(ctx, name);
}

AcmeSettings AcmeSettingsFromEnvironment() {
  AcmeSettings s;
  auto env = [](const char* n) -> std::string {
    const char* v = std::getenv(n);
    return v != nullptr ? v : "";
  };
  // A variable that is set but empty counts as unset, which keeps the default directory.
  if (auto d = env("VORERERO_ACME_DIRECTORY"); !d.empty()) s.DirectoryURL = d;
  s.CAFile = env("VORERERO_ACME_CA_FILE");
  s.ClockOffsetFile = env("VORERERO_ACME_CLOCK_OFFSET_FILE");
  return s;
}

std::vector<std::string> splitHostnames(const std::string& hostnames) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound is inclusive so that the text after a last comma is looked at too. "a, b," gives
  // "a", then "b" from " b", then an empty name at start 5, which is dropped; start 6 ends the
  // loop.
  while (start <= hostnames.size()) {
    size_t end = hostnames.find(',', start);
    if (end == std::string::npos) end = hostnames.size();
    std::string_view h(hostnames.data() + start, end - start);
    while (!h.empty() && std::isspace(static_cast<unsigned char>(h.front())) != 0) h.remove_prefix(1);
    while (!h.empty() && std::isspace(static_cast<unsigned char>(h.back())) != 0) h.remove_suffix(1);
    if (!h.empty()) out.emplace_back(h);
    start = end + 1;
  }
  return out;
}

TLSProvider NewAcmeTLSProvider(const std::string& hostnames, std::shared_ptr<secrets::SecretsStorage> storage,
                               const AcmeSettings& settings) {
  acme::ManagerOptions opts;
  opts.Hosts = splitHostnames(hostnames);
  opts.CertCache = std::make_shared<CertificatesCache>(std::move(storage));
  opts.Client.DirectoryURL = settings.DirectoryURL;
  opts.Client.HTTP = acme::NewCurlTransport(settings.CAFile);
  if (!settings.ClockOffsetFile.empty()) {
    // The path is captured by value because the clock outlives settings. A missing or unreadable
    // file leaves the offset at 0; a file holding 86400 puts the clock one day ahead.
    opts.Now = [file = settings.ClockOffsetFile] {
      long offset = 0;
      std::ifstream(file) >> offset;
      return std::chrono::system_clock::now() + std::chrono::seconds(offset);
    };
    opts.RenewCheckInterval = std::chrono::seconds(1);
  }
  TLSProvider p;
  // Must come before opts is moved into the manager, which takes Hosts with it.
  for (const auto& h : opts.Hosts) p.Endpoints.push_back("https://" + h);
  p.Certificates = std::make_shared<acme::Manager>(std::move(opts));
  // The ALPN protocol of the TLS-ALPN-01 challenge, in which the authority validates a host name
  // through a TLS handshake.
  p.ExtraProtocols = {"acme-tls/1"};
  return p;
}

}  // namespace vorerero::startup
