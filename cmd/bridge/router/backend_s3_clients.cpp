// The S3-compatible branch of newBackendClient: one S3 client per
// connection key in the client cache, and a copy with its own hooks and raw
// headers for every call.
#include "cmd/auth/auth_type.h"
#include "cmd/bridge/router/backend.h"
#include "cmd/bridge/router/backend_s3.h"
#include "cmd/bridge/router/backend_s3_alibaba.h"
#include "cmd/bridge/router/backend_s3_ionos.h"
#include "cmd/bridge/router/backend_s3_verifying.h"
#include "cmd/bridge/router/metrics_hooks.h"
#include "cmd/logger/logger.h"
#include "pkg/conf/provider/provider.h"

namespace vorerero::bridge::router {

namespace {

// The client of a provider's dialect, by provider key; the plain S3 backend
// client for every other provider.
std::shared_ptr<cmd::ObjectLayer> newProviderBackendClient(const std::string& provider,
                                                           std::shared_ptr<s3client::S3Client> sdk) {
  namespace p = conf::provider;
  // Exact comparison against the provider key; each client takes over the S3 client passed in.
  if (provider == p::kPilw) return std::make_shared<pilwBackendClient>(provider, std::move(sdk));
  if (provider == p::kIonos) return std::make_shared<ionosBackendClient>(provider, std::move(sdk));
  if (provider == p::kHuawei) return std::make_shared<huaweiBackendClient>(provider, std::move(sdk));
  if (provider == p::kWasabi) return std::make_shared<wasabiBackendClient>(provider, std::move(sdk));
  if (provider == p::kAlibaba) return std::make_shared<ossBackendClient>(provider, std::move(sdk));
  if (provider == p::kExoscale) return std::make_shared<exoscaleBackendClient>(provider, std::move(sdk));
  if (provider == p::kDreamHost || provider == p::kDigitalOcean || provider == p::kDreamHostLegacy) {
    return std::make_shared<dreamHostAndDigitalQuirksBackendClient>(provider, std::move(sdk));
  }
  return std::make_shared<s3BackendClient>(provider, std::move(sdk));
}

}  // namespace

std::string splitEndpoint(const std::string& endpoint, const std::string& prefix) {
  if (prefix.empty() || !endpoint.starts_with(prefix)) return "";
  const std::string rest = endpoint.substr(prefix.size());
  const size_t next = rest.find(prefix);
  return next == std::string::npos ? rest : rest.substr(0, next + prefix.size());
}

Result<std::pair<std::string, bool>> endpointToClientSdkFormat(const std::string& endpoint) {
  for (const char* scheme : {"https://", "http://", "file://"}) {
    std::string host = splitEndpoint(endpoint, scheme);
    if (!host.empty()) return std::pair{std::move(host), std::string_view(scheme) == "https://"};
  }
  return Unexpected(errors::Errorf("Unsupported endpoint format {}", endpoint));
}

Result<s3client::Client> createClient(const std::string& endpoint, const auth::Credentials& creds, int authType) {
  VORERERO_TRY(auto host, endpointToClientSdkFormat(endpoint));
  using s3client::credentials::SignatureType;
  std::shared_ptr<s3client::credentials::Credentials> holder;
  // The signature used towards the provider follows the way the caller's request was signed.
  // Presigned, streaming and header-signed V4 requests share one signer, and anonymous requests
  // ignore the given keys.
  switch (authType) {
    case cmd::authTypeAnonymous:
      holder = s3client::credentials::NewStatic("", "", "", SignatureType::SignatureAnonymous);
      break;
    case cmd::authTypePresigned:
    case cmd::authTypeStreamingSigned:
    case cmd::authTypeSigned:
      holder = s3client::credentials::NewStatic(creds.AccessKey, creds.SecretKey, creds.SessionToken,
                                                SignatureType::SignatureV4);
      break;
    case cmd::authTypePresignedV2:
    case cmd::authTypeSignedV2:
      holder = s3client::credentials::NewStatic(creds.AccessKey, creds.SecretKey, creds.SessionToken,
                                                SignatureType::SignatureV2);
      break;
    default:
      return Unexpected(errors::New("Unsupported authentication method"));
  }
  s3client::Options opts{.Creds = std::move(holder), .Secure = host.second};
  return s3client::Client::New(host.first, &opts);
}

Result<std::shared_ptr<cmd::ObjectLayer>> backendClients::newS3BackendClient(
    const Context& ctx, const conf::Backend& b, const auth::Credentials& creds, int authType, const std::string& key,
    const std::string& regionName, const std::string& requestID, const std::string& provider) {
  // The endpoint, keys, auth type, backend name and region are built into the client inside this
  // callback. A client reused under the same key keeps those of the call that created it, so key
  // has to differ wherever one of them does.
  VORERERO_TRY(cachedClient cached, cache_.Build(key, [&]() -> Result<cachedClient> {
    auto client = createClient(b.Endpoint, creds, authType);
    if (!client) {
      logger::LogIf(ctx, client.error());
      return Unexpected(client.error());
    }
    auto transport = metrics::NewPrometheusLoggingTransport(b.Name, regionName);
    if (!transport) {
      logger::LogIf(ctx, transport.error());
      return Unexpected(transport.error());
    }
    // A null transport is no error; the client then keeps the transport it was created with.
    if (*transport) client->HttpClient()->SetTransport(*transport);
    return cachedClient(std::make_shared<s3client::Client>(std::move(*client)));
  }));
  // The cache entry is a variant that can hold another kind of client, so the type is tested and a
  // mismatch becomes an error.
  const auto* shared = std::get_if<std::shared_ptr<s3client::Client>>(&cached);
  if (shared == nullptr) return Unexpected(errors::New("client cache holds no S3 client for this backend"));
  // The callbacks carry this call's request ID. Setting them on the shared client would let
  // concurrent calls report each other's IDs, so they go on a copy.
  auto copy = std::make_shared<s3client::Client>(**shared);
  copy->SetCallbacks(metrics::GetRequestCallback(b.Name, requestID, provider),
                     metrics::GetResponseCallback(b.Name, requestID, provider), metrics::GetErrorCallback(b.Name));
  // Clears whatever header records came along with the copy, so the new backend client starts with
  // none.
  copy->ResetRawHeaders();
  return newProviderBackendClient(provider, std::move(copy));
}

}  // namespace vorerero::bridge::router
