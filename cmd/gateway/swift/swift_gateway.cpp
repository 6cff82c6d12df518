/*
 * Builds a Swift-backed object layer from a backend's settings and derives per-request copies of
 * it. NewObjectLayer picks a single or a multi-region connection from the auth version and the
 * number of configured regions, authenticates it, and only then wraps it in a gateway. Later calls
 * go through the connectionLayer interface, so the gateway does not care which kind it holds.
 * WithRequestLogging and HasExpiredToken accept any object layer and act only on a Swift one.
 */
#include "cmd/gateway/swift/swift_gateway.h"

#include "cmd/gateway/swift/multi_region.h"
#include "pkg/conf/provider/provider.h"

namespace vorerero::cmd::swift {

// The extern declarations in the header give these two constants external linkage; a const at
// namespace scope would otherwise be local to its source file.
const Error errUnsupportedAuth = errors::New("swift unsupported authentication method");
const Error errNoRegions = errors::New("no regions provided: new SwiftV2/3 client requires specified upstream regions");

namespace {

// Fills only what all auth versions share. Region, Tenant, TenantDomain and TrustId stay at their
// defaults, so a V2 or V3 caller must set them afterwards.
Settings settingsOf(const conf::Backend& b, const SwiftOptions& o, std::shared_ptr<s3client::http::RoundTripper> t) {
  Settings s;
  s.UserName = o.Credentials.AccessKey;
  s.ApiKey = o.Credentials.SecretKey;
  s.AuthUrl = b.Endpoint;
  s.UserDomain = o.UserDomain;
  s.TenantId = o.ProjectID;
  s.AuthVersion = o.AuthVersion;
  s.Transport = std::move(t);
  return s;
}

Result<std::shared_ptr<connectionLayer>> newMultiRegionConnection(const Context& ctx, const conf::Backend& b,
                                                                  const std::string& region, const SwiftOptions& o,
                                                                  bool anonymous, const GatewayServices& services) {
  if (o.AuthVersion != 2 && o.AuthVersion != 3) {
    return Unexpected(errors::Errorf("Unsupported swift authentication method: V{}", o.AuthVersion));
  }
  VORERERO_TRY(auto base, services.newTransport(region));
  const std::string provider = resolveSwiftProvider(b.Endpoint);
  auto transport = std::make_shared<swiftHTTPTransport>(base, anonymous, services.hooks, provider);
  // A recognised provider brings its own region list and o.Regions is then ignored; the configured
  // list counts only for "unknown".
  std::vector<std::string> codes = provider == "unknown" ? o.Regions : providerRegions(provider);
  std::map<std::string, std::shared_ptr<Connection>> conns;
  for (const auto& code : codes) {
    Settings s = settingsOf(b, o, transport);
    s.Region = code;
    s.Tenant = o.ProjectName;
    s.TenantDomain = o.TenantDomain;
    s.TrustId = o.TrustID;
    // Keyed by region code, so a code listed twice still yields one connection. The connections
    // share one transport.
    conns[code] = std::make_shared<Connection>(std::move(s));
  }
  auto multi = std::make_shared<multiRegionConnection>(std::move(conns), provider, region);
  if (Error err = multi->authenticateAll(ctx); err) return Unexpected(err);
  return std::shared_ptr<connectionLayer>(multi);
}

Result<std::shared_ptr<connectionLayer>> newSwiftConnection(const Context& ctx, const conf::Backend& b,
                                                            const std::string& regionName, const SwiftOptions& o,
                                                            bool anonymous, const GatewayServices& services) {
  // Calling an empty std::function throws, so this is checked first; the multi-region path relies
  // on it too.
  if (!services.newTransport) return Unexpected(errors::New("transport: no Transport specified"));
  VORERERO_TRY(auto base, services.newTransport(regionName));
  const std::string provider = conf::provider::FromEndpoint(b.Endpoint);
  std::string region = regionName;
  const auto& nets = conf::provider::Networks();
  // Translates the configured region name to the upstream's. If "r1" has the override "R-ONE", the
  // connection uses "R-ONE", while the transport above was already requested for "r1". An unlisted
  // provider or region, or an empty override, keeps the name.
  if (auto net = nets.find(provider); net != nets.end()) {
    if (auto r = net->second.find(regionName); r != net->second.end() && !r->second.UpstreamOverride.empty()) {
      region = r->second.UpstreamOverride;
    }
  }
  auto transport = std::make_shared<swiftHTTPTransport>(base, anonymous, services.hooks, provider);
  Settings s = settingsOf(b, o, transport);
  // V1 skips this block and needs no regions.
  if (o.AuthVersion != 1) {
    if (o.AuthVersion != 2 && o.AuthVersion != 3) return Unexpected(errUnsupportedAuth);
    if (o.Regions.empty()) return Unexpected(errNoRegions);
    // The list's size only selects the kind of connection; with one entry, the region used below
    // is still the requested one after any override.
    if (o.Regions.size() > 1) return newMultiRegionConnection(ctx, b, region, o, anonymous, services);
    s.Region = region;
    s.Tenant = o.ProjectName;
    s.TenantDomain = o.TenantDomain;
    // A trust-scoped backend of one region needs its trust as much as one
    // of several.
    s.TrustId = o.TrustID;
  }
  auto conn = std::make_shared<Connection>(std::move(s));
  if (Error err = conn->Authenticate(ctx); err) return Unexpected(err);
  return std::shared_ptr<connectionLayer>(std::make_shared<singleConnection>(std::move(conn)));
}

}  // namespace

// The id goes on a copy because other requests share the original. The agent is rebuilt from the
// default, so copying a copy replaces the id instead of appending a second: id "abc" gives the
// default agent plus "||abc".
std::shared_ptr<Connection> copyWithRequestID(const Connection& c, const std::string& requestID) {
  auto copy = std::make_shared<Connection>(c);
  std::string agent(kDefaultUserAgent);
  agent.append("||").append(requestID);
  copy->SetUserAgent(std::move(agent));
  return copy;
}

// True also for a token already past its end, since the difference is then negative. A connection
// reporting no expiry counts as not expiring.
bool tokenExpiresSoon(const Connection& c) {
  auto expires = c.Expires();
  return expires && *expires - std::chrono::system_clock::now() < kTokenMargin;
}

std::shared_ptr<connectionLayer> singleConnection::withRequestID(const std::string& requestID) const {
  return std::make_shared<singleConnection>(copyWithRequestID(*c_, requestID));
}

bool singleConnection::hasExpiredToken() const { return tokenExpiresSoon(*c_); }

std::string segmentsContainer(std::string_view bucket) { return std::string(bucket) + std::string(kSegmentsSuffix); }

bool isSegmentsContainer(std::string_view container) {
  // The suffix alone passes as well: "_segments" has 9 characters, and 9 > 8.
  return container.size() > kSegmentsSuffix.size() - 1 && container.ends_with(kSegmentsSuffix);
}

swiftGateway::swiftGateway(std::shared_ptr<connectionLayer> connection, UUID backendID,
                           std::function<Result<conf::Backend>(const Context&, const UUID&)> getBackend)
    : connection_(std::move(connection)), backendID_(backendID), getBackend_(std::move(getBackend)) {}

// The new gateway keeps the same backend id and lookup function; only the connection differs.
std::shared_ptr<swiftGateway> swiftGateway::withRequestID(const std::string& requestID) const {
  return std::make_shared<swiftGateway>(connection_->withRequestID(requestID), backendID_, getBackend_);
}

Error swiftGateway::Shutdown(const Context&) {
  connection_->UnAuthenticate();
  return {};
}

Result<std::shared_ptr<ObjectLayer>> NewObjectLayer(const Context& ctx, const conf::Backend& b,
                                                    const std::string& region, const SwiftOptions& opts, bool anonymous,
                                                    const GatewayServices& services) {
  VORERERO_TRY(auto conn, newSwiftConnection(ctx, b, region, opts, anonymous, services));
  return std::shared_ptr<ObjectLayer>(std::make_shared<swiftGateway>(std::move(conn), b.ID, services.getBackend));
}

std::shared_ptr<ObjectLayer> WithRequestLogging(const std::shared_ptr<ObjectLayer>& layer,
                                                const std::string& requestID) {
  auto* gw = dynamic_cast<swiftGateway*>(layer.get());
  // The cast also gives null for a null layer, which is then handed back as it came.
  if (gw == nullptr) return layer;
  return gw->withRequestID(requestID);
}

bool HasExpiredToken(const std::shared_ptr<ObjectLayer>& layer) {
  auto* gw = dynamic_cast<swiftGateway*>(layer.get());
  return gw != nullptr && gw->connection()->hasExpiredToken();
}

}  // namespace vorerero::cmd::swift
