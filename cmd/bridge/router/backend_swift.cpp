// The Swift arms of the backend client factory.
#include <fmt/format.h>

#include "cmd/bridge/bridge.h"
#include "cmd/bridge/router/backend.h"
#include "cmd/bridge/router/metrics_hooks.h"
#include "cmd/gateway/swift/swift_gateway.h"
#include "cmd/logger/logger.h"
#include "pkg/conf/provider/provider.h"
#include "pkg/conf/upstream_region.h"

namespace vorerero::bridge::router {

namespace {

// A layer built with these services can sit in the cache after the call that built it, so each
// lambda owns a copy of the backend's name or of the bridge function and holds no reference to b.
cmd::swift::GatewayServices swiftServices(const conf::Backend& b, const BridgeFn& bridge) {
  cmd::swift::GatewayServices s;
  s.newTransport = [name = b.Name](const std::string& region) {
    return metrics::NewPrometheusLoggingTransport(name, region);
  };
  s.hooks.onRequest = [name = b.Name](const std::string& requestID, const std::string& provider) {
    return metrics::GetRequestCallback(name, requestID, provider);
  };
  s.hooks.onResponse = [name = b.Name](const std::string& requestID, const std::string& provider) {
    return metrics::GetResponseCallback(name, requestID, provider);
  };
  s.hooks.onError = metrics::GetErrorCallback(b.Name);
  // The bridge is asked on each call, so a cached layer reads the configuration of that moment. An
  // unset function and a null bridge end in the same error.
  s.getBackend = [bridge](const Context& ctx, const UUID& id) -> Result<conf::Backend> {
    auto br = bridge ? bridge() : nullptr;
    if (!br) return Unexpected(errors::New("no configuration to read the backend from"));
    return br->GetBackend(ctx, id);
  };
  return s;
}

}  // namespace

Result<std::shared_ptr<cmd::ObjectLayer>> backendClients::newSwiftBackendClient(
    const Context& ctx, const conf::Backend& b, const auth::Credentials& creds, const std::string& generalKey,
    const std::string& regionName, const std::string& requestID) {
  auto fail = [&](Error err) {
    logger::LogIf(ctx, err);
    return Unexpected(std::move(err));
  };
  // Version 1 goes through the cache's Build under the caller's generalKey; unlike the arm below,
  // it does not look at token expiry.
  if (b.Protocol == conf::provider::kProtocolSwiftV1) {
    VORERERO_TRY(cachedClient client, cache_.Build(generalKey, [&]() -> Result<cachedClient> {
      cmd::swift::SwiftOptions o;
      o.Credentials = creds;
      o.UserDomain = b.UserDomain;
      auto layer = cmd::swift::NewObjectLayer(ctx, b, regionName, o, false, swiftServices(b, env_.bridge));
      if (!layer) return fail(layer.error());
      return cachedClient(*layer);
    }));
    // The cache entry is a variant, so get_if turns an entry of another kind under this key into
    // an error instead of an exception.
    const auto* layer = std::get_if<std::shared_ptr<cmd::ObjectLayer>>(&client);
    if (layer == nullptr) return Unexpected(errors::New("client cache holds no object layer for this backend"));
    return cmd::swift::WithRequestLogging(*layer, requestID);
  }
  // Endpoint E, user u, password p and region r1 give E|u|p|r1, so changed credentials or another
  // region name miss the old layer.
  const std::string key = fmt::format("{}|{}|{}|{}", b.Endpoint, creds.AccessKey, creds.SecretKey, regionName);
  auto [layer, found] = cache_.Get(key);
  if (!found || cmd::swift::HasExpiredToken(layer)) {
    // Built with the backend's current upstream regions.
    auto br = env_.bridge ? env_.bridge() : nullptr;
    if (!br) return Unexpected(errors::New("no configuration to read the backend from"));
    VORERERO_TRY(conf::Backend current, br->GetBackend(ctx, b.ID));
    cmd::swift::SwiftOptions o;
    o.Credentials = creds;
    o.AuthVersion = 2;
    o.UserDomain = current.UserDomain;
    o.ProjectID = current.ProjectID;
    o.ProjectName = current.ProjectName;
    for (const auto& ur : current.UpstreamRegions) {
      if (ur) o.Regions.push_back(ur->Name);
    }
    // Whatever is not kProtocolSwiftV3 stays at version 2, without tenant domain or trust. The
    // protocol tested is the current backend's, which may differ from b's.
    if (current.Protocol == conf::provider::kProtocolSwiftV3) {
      o.AuthVersion = 3;
      o.TenantDomain = current.TenantDomain;
      o.TrustID = current.TrustID;
    }
    auto built = cmd::swift::NewObjectLayer(ctx, current, regionName, o, false, swiftServices(current, env_.bridge));
    if (!built) return fail(built.error());
    // Reached only after a good build, so a failed one leaves the cache as it was.
    cache_.Set(key, *built);
    layer = *built;
  }
  return cmd::swift::WithRequestLogging(layer, requestID);
}

}  // namespace vorerero::bridge::router
