/*
 * Builds the cache routers by wrapping the process-wide cluster client as an object layer and
 * handing it to a simple router as its one upstream.
 */
#include "cmd/bridge/router/backend_cache.h"

#include "cmd/bridge/router/backend_simple.h"
#include "pkg/wbc/adapter.h"
#include "pkg/wbc/process_client.h"

namespace vorerero::bridge::router {

namespace {

const Error errNoCacheClient = errors::New("cache cluster client not initialized");

}  // namespace

Result<std::shared_ptr<BackendRouter>> newCacheBackendRouter(const conf::VirtualRegion& region,
                                                             const std::string& provider) {
  // Resolved before the client is looked at, so a region without exactly one upstream reports its
  // own error even when no cluster client is set.
  VORERERO_TRY(conf::UpstreamRegion ur, region.Upstream());
  // Loaded once into a local, so the null test and the adapter see the same client.
  std::shared_ptr<tarnel::cache::Client> client = wbc::ProcessClient.load();
  if (!client) return Unexpected(errNoCacheClient);
  return std::shared_ptr<BackendRouter>(std::make_shared<simpleBackendRouter>(
      upstreamInfo{.client = std::make_shared<wbc::TarnelAdapter>(std::move(client)),
                   .simpleRegion = std::make_shared<conf::VirtualRegion>(region),
                   .provider = provider,
                   .backendID = ur.BackendID.String()}));
}

}  // namespace vorerero::bridge::router
