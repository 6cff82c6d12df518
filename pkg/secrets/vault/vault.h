// The system's view of a Vault server: the logical operations on paths
// under /v1/ that the secrets storage, the Vault login and the transit key
// manager share, and the client that sends them over HTTPS.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace s3client {
class HttpClient;
}

namespace vorerero::vault {

using json = nlohmann::json;

// The auth part of a login or renewal reply.
struct SecretAuth {
  std::string ClientToken;
  int64_t LeaseDuration = 0;  // seconds
  bool Renewable = false;
};

// A reply of Vault: its data map and, for logins and renewals, its auth part.
struct Secret {
  json Data = json::object();
  std::optional<SecretAuth> Auth;
};

// The decimal text of a JSON number of a reply (Vault's numbers are read
// as their texts), or nullopt for any other value.
std::optional<std::string> NumberText(const json& v);

// nullopt is Vault's absent reply: 204, or 404 to a read, list or delete
// (a write that finds nothing to write to failed).
using Reply = Result<std::optional<Secret>>;

// Thread safety: implementations are called from any thread at once.
class Logical {
 public:
  virtual ~Logical() = default;
  virtual Reply Delete(const Context& ctx, const std::string& path) = 0;
  virtual Reply List(const Context& ctx, const std::string& path) = 0;
  virtual Reply Read(const Context& ctx, const std::string& path) = 0;
  virtual Reply Write(const Context& ctx, const std::string& path, const json& data) = 0;
};

// A client of one Vault server. It takes its first token from VAULT_TOKEN
// and its namespace from VAULT_NAMESPACE when they are set. TLS is always
// verified (trusted roots: SSL_CERT_FILE when set, else the system's);
// plain http is accepted only for a loopback host, so that a token never
// crosses a network in the clear. Neither the token nor any value sent
// appears in an error text.
// Thread safety: any thread; the token is guarded.
class Client final : public Logical {
 public:
  // Fails for an address that is not an http(s) URL with a host.
  static Result<std::shared_ptr<Client>> New(const std::string& address);
  ~Client() override;

  void SetToken(std::string token);
  std::string Token() const;

  Reply Delete(const Context& ctx, const std::string& path) override;
  Reply List(const Context& ctx, const std::string& path) override;
  Reply Read(const Context& ctx, const std::string& path) override;
  Reply Write(const Context& ctx, const std::string& path, const json& data) override;

  // A request with no deadline of its own ends after this long.
  static constexpr std::chrono::seconds kRequestTimeout{60};
  // The largest reply read; a larger one is an error.
  static constexpr int64_t kMaxReplyBytes = int64_t{16} << 20;

 private:
  Client(std::string base, std::string ns, std::shared_ptr<s3client::HttpClient> http);
  Reply send(const Context& ctx, const std::string& method, const std::string& path, const std::string& query,
             const std::optional<std::string>& body);

  const std::string base_;  // scheme://host[:port] plus any path prefix, without a trailing "/"
  const std::string namespace_;
  std::shared_ptr<s3client::HttpClient> http_;
  mutable std::mutex mu_;  // guards token_
  std::string token_;
};

}  // namespace vorerero::vault
