/*
 * Turns a configured backend into the object layer that serves its requests, choosing between GCS,
 * Azure, B2, a file system, Swift and S3 by protocol and endpoint. newBackendClient reads the
 * credentials, derives a cache key from them and lets clientCache build the layer under a lock for
 * that key. Azure and B2 layers are cached bare and wrapped for each request's logging, while the
 * GCS layer gets the request id through its hooks. File system stores go through a second cache
 * keyed by directory.
 */
#include "cmd/bridge/router/backend.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "cmd/auth/auth_type.h"
#include "cmd/bridge/router/metrics_hooks.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/gateway/azure/azure_objects.h"
#include "cmd/gateway/b2/b2_objects.h"
#include "cmd/gateway/gcs/gcs_gateway.h"
#include "cmd/logger/logger.h"
#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "pkg/conf/provider/provider.h"
#include "pkg/reqtrace/reqtrace.h"
#include "s3client/pkg/http/url.h"

namespace vorerero::bridge::router {

namespace {

// The upstream region a provider's backend starts from, by provider key.
const std::map<std::string, std::string, std::less<>>& providerDefaultRegions() {
  // Built on the first call and shared afterwards. A provider without a row leaves
  // getBackendDefaultRegion with an empty name, which a simple virtual region may then fill.
  static const std::map<std::string, std::string, std::less<>> table = {
      {"amazon", "us-east-1"},
      {"alibaba", "oss-us-east-1"},
      {"google", "us-east1"},
      {"wasabi", "us-east-1"},
      {"digitalocean", "nyc3"},
      {"dreamhost", "us-east-1"},
      {"dreamhost-legacy", "us-west-1"},
      {"entercloudsuite", "eu"},
      {"exoscale", "ch-dk-2"},
      {"backblaze", "us-west-b2"},
      {"gridscale", "de-fra"},
      {"ionos", "de"},
      {"rackspace", "IAD"},
      {"elastx", "se-sto"},
      {"pilw", "ee"},
      {"huawei", "cn-north-1"},
  };
  return table;
}

Result<std::shared_ptr<secrets::SecretsStorage>> storageOf(const Environment& env, const conf::Backend& b) {
  // The lookup's own error is replaced by the message naming the id.
  if (env.secretsStorage) {
    // A missing lookup function, a failed lookup and a null store all end in the same message
    // below.
    if (auto store = env.secretsStorage(b.SecretsStorageID); store && *store) return *store;
  }
  return Unexpected(errors::Errorf("secrets storage with id \"{}\" not found", b.SecretsStorageID));
}

// One spelling per directory, so "/d", "/d/" and "/x/../d" share a store.
std::string fsRootKey(const std::string& path) {
  std::error_code ec;
  // Resolves symbolic links and ".." for the part of the path that exists, and accepts a path that
  // does not exist yet. If the file system reports an error, the path is only normalised as text.
  std::filesystem::path root = std::filesystem::weakly_canonical(path, ec);
  if (ec) root = std::filesystem::path(path).lexically_normal();
  // Trailing slashes are dropped, except that the root keeps its own: "/d/" becomes "/d", while
  // "/" stays "/".
  std::string key = root.string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

// Logs err under ctx and hands it back.
Error logged(const Context& ctx, Error err) {
  logger::LogIf(ctx, err);
  return err;
}

}  // namespace

// An entry of the other kind, an SDK client, counts as a miss. The pointer is copied under the
// lock, so the layer stays alive for the caller even if the entry is replaced later.
std::pair<std::shared_ptr<cmd::ObjectLayer>, bool> clientCache::Get(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = clients_.find(key);
  if (it == clients_.end()) return {nullptr, false};
  const auto* layer = std::get_if<std::shared_ptr<cmd::ObjectLayer>>(&it->second);
  if (layer == nullptr) return {nullptr, false};
  return {*layer, true};
}

// The counterpart of Get for the other alternative of cachedClient: an object layer under this key
// counts as a miss.
std::pair<std::shared_ptr<s3client::Client>, bool> clientCache::GetSDKClient(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = clients_.find(key);
  if (it == clients_.end()) return {nullptr, false};
  const auto* client = std::get_if<std::shared_ptr<s3client::Client>>(&it->second);
  if (client == nullptr) return {nullptr, false};
  return {*client, true};
}

// Replaces an existing entry; callers holding the former client keep it through their own shared
// pointer.
void clientCache::Set(const std::string& key, cachedClient value) {
  std::unique_lock lock(mu_);
  clients_[key] = std::move(value);
}

// The mutex lives on the heap and only its pointer sits in the map, so the reference stays valid
// after mu_ is released and while other keys are added. Removing slots from building_ would break
// that for a caller still waiting.
std::mutex& clientCache::keyLock(const std::string& key) {
  std::unique_lock lock(mu_);
  auto& slot = building_[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// Looks in the cache, takes the key's own mutex, looks again and only then builds. mu_ is not held
// during build, so a slow connection holds up callers of the same key but not lookups or builds of
// others. The key mutex is not recursive: build must not call Build on this cache with the same
// key.
Result<cachedClient> clientCache::Build(const std::string& key, const std::function<Result<cachedClient>()>& build) {
  auto cached = [&]() -> std::optional<cachedClient> {
    std::shared_lock lock(mu_);
    auto it = clients_.find(key);
    if (it == clients_.end()) return std::nullopt;
    return it->second;
  };
  if (auto hit = cached()) return *hit;
  std::lock_guard building(keyLock(key));
  // Another caller may have built it while this one waited.
  if (auto hit = cached()) return *hit;
  // A failed build returns before Set, so the error is not cached and the next caller for the key
  // tries again.
  VORERERO_TRY(cachedClient built, build());
  Set(key, built);
  return built;
}

// Carries over only the access and secret key and leaves Status empty. Unlike backendJSONCreds, it
// wraps a read error in a message of its own.
Result<auth::Credentials> backendCredential(const Environment& env, const Context& ctx, const conf::Backend& b) {
  VORERERO_TRY(auto store, storageOf(env, b));
  auto creds = store->ReadBackendCreds(ctx, b.ID);
  if (!creds) return Unexpected(errors::Errorf("backend credentials read failed, err: {}", creds.error()));
  auth::Credentials out;
  out.AccessKey = creds->AccessKey;
  out.SecretKey = creds->SecretKey;
  out.Status.clear();
  return out;
}

Result<std::string> backendJSONCreds(const Environment& env, const Context& ctx, const conf::Backend& b) {
  VORERERO_TRY(auto store, storageOf(env, b));
  return store->ReadBackendJSON(ctx, b.ID);
}

std::string getBackendDefaultRegion(const conf::Backend& b) {
  std::string name;
  const auto& defaults = providerDefaultRegions();
  if (auto it = defaults.find(conf::provider::FromEndpoint(b.Endpoint)); it != defaults.end()) {
    name = it->second;
  }
  for (const auto& ur : b.UpstreamRegions) {
    if (!ur) continue;
    for (const auto& vr : ur->VirtualRegions) {
      // The provider's region gives way to a simple virtual region mapped to it. With "us-east-1"
      // from the table and one upstream region of that name whose first simple virtual region is
      // "main", the result is "main"; if that upstream region were "eu-west-1", it would stay
      // "us-east-1".
      if (vr && vr->IsSimple() && (name.empty() || name == ur->Name)) {
        name = vr->Name;
        break;
      }
    }
  }
  return name;
}

Result<std::shared_ptr<cmd::ObjectLayer>> backendClients::newGCSBackendClient(const Context& ctx,
                                                                              const conf::Backend& b,
                                                                              const std::string& regionName,
                                                                              int authType) {
  auto keyFile = backendJSONCreds(env_, ctx, b);
  if (!keyFile) return Unexpected(logged(ctx, keyFile.error()));
  // The key file's digest, not the file, names the cached gateway.
  const std::string key = fmt::format("{}|{}|{}", b.Endpoint, authType, encoding::HexEncode(digest::SHA1(*keyFile)));
  VORERERO_TRY(cachedClient client, cache_.Build(key, [&]() -> Result<cachedClient> {
    auto transport = metrics::NewPrometheusLoggingTransport(b.Name, regionName);
    if (!transport) return Unexpected(logged(ctx, transport.error()));
    // One gateway serves every request: each request's trace id reaches
    // the access log through the context its exchanges carry.
    cmd::gcs::RequestLogHooks hooks{
        .OnRequest =
            [name = b.Name](const std::string& requestID) {
              // The name is captured by value because the hooks stay in the cached gateway after
              // this call and its b are gone.
              return metrics::GetRequestCallback(name, requestID, "google");
            },
        .OnResponse =
            [name = b.Name](const std::string& requestID) {
              return metrics::GetResponseCallback(name, requestID, "google");
            },
    };
    auto layer = cmd::gcs::NewObjectLayer(b.Name, b.Endpoint, regionName, *keyFile, false, *transport, hooks);
    if (!layer) return Unexpected(logged(ctx, layer.error()));
    return cachedClient(*layer);
  }));
  const auto* layer = std::get_if<std::shared_ptr<cmd::ObjectLayer>>(&client);
  // The cache can also hold an s3client::Client, so the alternative is checked before it is
  // dereferenced.
  if (layer == nullptr) return Unexpected(errors::New("client cache holds no object layer for this backend"));
  return *layer;
}

// The credentials are read before the protocol is looked at, so a failed read ends the call for a
// Google backend too. The tests below run in order, and the first match decides.
Result<std::shared_ptr<cmd::ObjectLayer>> backendClients::newBackendClient(const Context& ctx, const conf::Backend& b,
                                                                           const std::string& regionName) {
  VORERERO_TRY(auth::Credentials creds, backendCredential(env_, ctx, b));
  const std::string* id = ctx.Value(reqtrace::RequestIDKey);
  const std::string requestID = id ? *id : std::string();
  const int authType = b.Protocol == conf::provider::kProtocolAWSV2 ? cmd::authTypeSignedV2 : cmd::authTypeSigned;
  logger::GetReqInfo(ctx)->AppendTags("backendName", b.Name);
  // A changed access key, secret, region or signature type gives another key, so a client built
  // with the old values is not handed out for the new ones. An empty region is left out, giving
  // four fields instead of five.
  const std::string key =
      regionName.empty()
          ? fmt::format("{}|{}|{}|{}", b.Endpoint, creds.AccessKey, creds.SecretKey, authType)
          : fmt::format("{}|{}|{}|{}|{}", b.Endpoint, creds.AccessKey, creds.SecretKey, regionName, authType);
  const std::string provider = conf::provider::FromEndpoint(b.Endpoint);

  // The Google protocol is tested before the endpoint's provider.
  if (b.Protocol == conf::provider::kProtocolGoogle) return newGCSBackendClient(ctx, b, regionName, authType);
  // A gateway is built once per key over the backend's own transport and
  // handed out as this request's copy: its log lines and metrics.
  using WithRequestLogging = std::shared_ptr<cmd::ObjectLayer> (*)(
      const std::shared_ptr<cmd::ObjectLayer>&, s3client::RequestInitiatedCallback, s3client::RequestCompletedCallback,
      s3client::ErrorCallback);
  using Build = std::function<Result<std::shared_ptr<cmd::ObjectLayer>>(std::shared_ptr<s3client::http::RoundTripper>)>;
  // Separates what is shared from what belongs to one request: build makes the layer to be cached,
  // and withLogging derives from it the copy that is returned.
  const auto gateway = [&](const Build& build,
                           WithRequestLogging withLogging) -> Result<std::shared_ptr<cmd::ObjectLayer>> {
    VORERERO_TRY(cachedClient client, cache_.Build(key, [&]() -> Result<cachedClient> {
      auto transport = metrics::NewPrometheusLoggingTransport(b.Name, regionName);
      if (!transport) return Unexpected(logged(ctx, transport.error()));
      auto layer = build(*transport);
      if (!layer) return Unexpected(logged(ctx, layer.error()));
      return cachedClient(*layer);
    }));
    const auto* layer = std::get_if<std::shared_ptr<cmd::ObjectLayer>>(&client);
    if (layer == nullptr) return Unexpected(errors::New("client cache holds no object layer for this backend"));
    // The callbacks go on the copy and not into the cached layer; otherwise later requests would
    // be logged under the id of the first.
    return withLogging(*layer, metrics::GetRequestCallback(b.Name, requestID, provider),
                       metrics::GetResponseCallback(b.Name, requestID, provider), metrics::GetErrorCallback(b.Name));
  };
  if (provider == conf::provider::kAzure) {
    return gateway(
        [&](std::shared_ptr<s3client::http::RoundTripper> transport) {
          return cmd::azure::NewObjectLayer(b.Name, b.Endpoint, regionName, creds, false, std::move(transport));
        },
        &cmd::azure::WithRequestLogging);
  }
  if (provider == conf::provider::kBackblaze) {
    // The backend's endpoint is where the account authorises: the public
    // API host, or a service of the operator's choosing.
    return gateway(
        [&](std::shared_ptr<s3client::http::RoundTripper> transport) {
          return cmd::b2::NewObjectLayer(ctx, b.Name, b.Endpoint, creds, std::move(transport));
        },
        &cmd::b2::WithRequestLogging);
  }
  if (provider == conf::provider::kFS) {
    // Two caches are nested here: the outer goes by endpoint and credentials, the inner by
    // directory. Backends with different credentials for "/d" and "/d/" have separate outer
    // entries but end up with the same store.
    VORERERO_TRY(cachedClient client, cache_.Build(key, [&]() -> Result<cachedClient> {
      auto url = s3client::http::ParseURL(b.Endpoint);
      if (!url) return Unexpected(logged(ctx, url.error()));
      return fsStores_.Build(fsRootKey(url->Path), [&]() -> Result<cachedClient> {
        auto layer = NewTransferLoggingFSObjectLayer(b.Name, url->Path, env_.bridge);
        if (!layer) return Unexpected(logged(ctx, layer.error()));
        return cachedClient(*layer);
      });
    }));
    const auto* layer = std::get_if<std::shared_ptr<cmd::ObjectLayer>>(&client);
    if (layer == nullptr) return Unexpected(errors::New("client cache holds no object layer for this backend"));
    return *layer;
  }
  // Tested after the providers above, so an endpoint recognised as Azure, Backblaze or a file
  // system is not treated as Swift, whatever protocols it lists.
  if (b.HasProtocol(
          {conf::provider::kProtocolSwiftV1, conf::provider::kProtocolSwiftV2, conf::provider::kProtocolSwiftV3})) {
    return newSwiftBackendClient(ctx, b, creds, key, regionName, requestID);
  }
  // Whatever matched nothing above is addressed as an S3 service.
  return newS3BackendClient(ctx, b, creds, authType, key, regionName, requestID, provider);
}

}  // namespace vorerero::bridge::router
