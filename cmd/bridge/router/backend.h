// Backend clients: the ObjectLayer through which routers, the health check,
// the admin API and the web console reach one backend, built from the
// backend's record, its credentials and one of its upstream region names,
// and kept in a client cache for the life of the process.
//
// Thread safety: every function and member may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <variant>

#include "cmd/bridge/bridge.h"
#include "cmd/bridge/router/backend_fs.h"
#include "cmd/bridge/ws/hub.h"
#include "cmd/object_layer.h"
#include "pkg/auth/credentials.h"
#include "pkg/conf/records.h"
#include "pkg/secrets/storage/secrets.h"
#include "s3client/client.h"

namespace vorerero::bridge::router {

// What routing reaches of the rest of the process.
struct Environment {
  // The configuration facade (the process-wide one in the server).
  BridgeFn bridge;
  std::function<Result<std::shared_ptr<secrets::SecretsStorage>>(const std::string& id)> secretsStorage =
      secrets::Storage;
  ws::Hub* hub = &ws::ProcessHub();
  // Pause between two polls of an unreachable backend.
  std::chrono::nanoseconds healthCheckInterval = std::chrono::seconds(30);
};

// A cached client: an object layer (filesystem store, gateways) or the S3
// client of an S3-compatible backend.
using cachedClient = std::variant<std::shared_ptr<cmd::ObjectLayer>, std::shared_ptr<s3client::Client>>;

// Clients by connection key. Entries are never removed; a key's client is
// built at most once at a time (Build), so two callers that miss together
// share one client.
class clientCache {
 public:
  std::pair<std::shared_ptr<cmd::ObjectLayer>, bool> Get(const std::string& key) const;
  std::pair<std::shared_ptr<s3client::Client>, bool> GetSDKClient(const std::string& key) const;
  void Set(const std::string& key, cachedClient value);
  // The cached client of key, else build()'s, stored under key. Callers of
  // one key wait for each other's build; a failed build stores nothing.
  Result<cachedClient> Build(const std::string& key, const std::function<Result<cachedClient>()>& build);

 private:
  std::mutex& keyLock(const std::string& key);

  mutable std::shared_mutex mu_;  // guards clients_ and building_
  std::map<std::string, cachedClient> clients_;
  std::map<std::string, std::unique_ptr<std::mutex>> building_;  // one lock per key being built
};

// The backend's key pair from its secrets storage ("secrets storage with
// id \"<id>\" not found", "backend credentials read failed, err: <err>").
Result<auth::Credentials> backendCredential(const Environment& env, const Context& ctx, const conf::Backend& b);
// The backend's service-account JSON.
Result<std::string> backendJSONCreds(const Environment& env, const Context& ctx, const conf::Backend& b);

// The default region of the backend's provider, replaced by the name of a
// simple virtual region over an upstream region of that name.
// REQUIRES: upstream regions and their virtual regions loaded.
std::string getBackendDefaultRegion(const conf::Backend& b);

// The host part of an "https://", "http://" or "file://" endpoint and
// whether it is secure; any other fails with "Unsupported endpoint format
// <endpoint>".
Result<std::pair<std::string, bool>> endpointToClientSdkFormat(const std::string& endpoint);
// The text after the first prefix of endpoint up to and including a second
// one, if any; "" when endpoint does not start with prefix.
std::string splitEndpoint(const std::string& endpoint, const std::string& prefix);
// A plain S3 client of endpoint. authType: 1 anonymous; 2, 5, 6 Signature
// V4; 3, 7 Signature V2; else "Unsupported authentication method".
Result<s3client::Client> createClient(const std::string& endpoint, const auth::Credentials& creds, int authType);

// Builds and caches the backend clients of one process.
class backendClients {
 public:
  explicit backendClients(Environment env) : env_(std::move(env)) {}

  // The client of backend b for the upstream region regionName (may be
  // empty). Credential errors come back unchanged; build errors are logged
  // and returned. Azure, B2 and Swift backends get a per-request copy of
  // their cached gateway (a Swift v2/v3 gateway whose token ends within 70 s
  // is rebuilt first), Google backends (protocol "google") the cached Cloud
  // Storage gateway itself.
  Result<std::shared_ptr<cmd::ObjectLayer>> newBackendClient(const Context& ctx, const conf::Backend& b,
                                                             const std::string& regionName);

  const Environment& env() const { return env_; }
  clientCache& cache() { return cache_; }

 private:
  // The Cloud Storage gateway of the backend's key file, cached by the
  // endpoint, the authentication type and the file's SHA-1.
  Result<std::shared_ptr<cmd::ObjectLayer>> newGCSBackendClient(const Context& ctx, const conf::Backend& b,
                                                                const std::string& regionName, int authType);
  Result<std::shared_ptr<cmd::ObjectLayer>> newS3BackendClient(const Context& ctx, const conf::Backend& b,
                                                               const auth::Credentials& creds, int authType,
                                                               const std::string& key, const std::string& regionName,
                                                               const std::string& requestID,
                                                               const std::string& provider);
  // Swift v1 (general key) and v2/v3 (key without the auth type).
  Result<std::shared_ptr<cmd::ObjectLayer>> newSwiftBackendClient(const Context& ctx, const conf::Backend& b,
                                                                  const auth::Credentials& creds,
                                                                  const std::string& generalKey,
                                                                  const std::string& regionName,
                                                                  const std::string& requestID);

  Environment env_;
  clientCache cache_;
  // Filesystem stores by root: connection keys that differ only in region
  // name or credentials share the one store whose crawl owns the root.
  clientCache fsStores_;
};

}  // namespace vorerero::bridge::router
