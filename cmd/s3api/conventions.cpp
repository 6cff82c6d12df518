/*
 * Holds the authorization and error helpers the handlers share and builds the layer chains that
 * carry object requests. A chain is assembled from the bottom up, each layer taking the next one,
 * and the registry middleware always ends up on top. Each builder fetches the registry first and
 * returns its error before touching the routing, so a server without a registry yields no chain at
 * all.
 */
#include "cmd/s3api/conventions.h"

#include "cmd/auth/authorization.h"
#include "cmd/errors/api_error_mapping.h"
#include "cmd/errors/api_error_response.h"
#include "pkg/middleware/encrypt_objects.h"
#include "pkg/middleware/registry_middleware.h"
#include "pkg/middleware/router_layer.h"
#include "pkg/reqtrace/reqtrace.h"

namespace vorerero::cmd {

// The auth type means something only when the code is ErrNone; test the code before using it.
std::pair<AuthType, APIErrorCode> authRequest(const Context& ctx, http::Request& r, std::string_view action,
                                              const std::string& bucket, const std::string& object) {
  if (APIErrorCode code = checkRequestAuthType(ctx, r, action, bucket, object); code != ErrNone) return {0, code};
  return {GetRequestAuthType(r), ErrNone};
}

void writeErrorOf(http::ResponseWriter& w, const http::Request& r, const Error& err) {
  WriteErrorResponse(w, toAPIErrorCode(Context::Background(), err), r.URL);
}

// The context gives a null pointer when no id was stored, which becomes an empty string.
std::string getRequestID(const http::Request& r) {
  const std::string* id = r.Ctx.Value(reqtrace::RequestIDKey);
  return id != nullptr ? *id : std::string();
}

namespace {

const Error errNoRegistry = errors::New("registry not initialized");

// Both an unset getter and a null registry give errNoRegistry. The registry is returned by value,
// so each chain owns its own PgRegistry object.
Result<objectregistry::PgRegistry> processRegistry(const s3Services& s) {
  std::shared_ptr<objectregistry::PgRegistry> reg = s.registry ? s.registry() : nullptr;
  if (!reg) return Unexpected(errNoRegistry);
  return *reg;
}

}  // namespace

Result<std::shared_ptr<MiddlewareLayer>> newObjectWriteChain(const Context& ctx, const s3Services& s) {
  VORERERO_TRY(objectregistry::PgRegistry reg, processRegistry(s));
  VORERERO_TRY(std::shared_ptr<bridge::router::BackendRouter> cache, s.routing->NewWriteBackCacheBackendRouter(ctx));
  // Calls run in the reverse of the building order: registry, encryption, router, then the
  // write-back cache. Encryption sits above the router, so the cache receives data that has
  // already passed through it.
  std::shared_ptr<MiddlewareLayer> next =
      middleware::NewEncryptionLayer(middleware::NewRouterLayer(std::move(cache)), false, s.bridge);
  return std::make_shared<middleware::registryMiddleware>(std::move(next), std::move(reg), s.bridge);
}

Result<std::shared_ptr<MiddlewareLayer>> newObjectReadChain(const Context& ctx, const s3Services& s,
                                                            const conf::VirtualBucket& vb, bool withReadCache) {
  VORERERO_TRY(objectregistry::PgRegistry reg, processRegistry(s));
  // The lowest layer of a read; the others are wrapped around it in the lines that follow, so
  // their order decides what each one sees.
  std::shared_ptr<MiddlewareLayer> next = bridge::router::NewSegmentLookupBackend(s.routing);
  if (withReadCache) next = withReadCacheMiddleware(ctx, s, vb, std::move(next));
  // Above the read cache, which so holds the stored (encrypted) bytes.
  next = middleware::NewEncryptionLayer(std::move(next), false, s.bridge);
  return std::make_shared<middleware::registryMiddleware>(std::move(next), std::move(reg), s.bridge);
}

Result<std::shared_ptr<MiddlewareLayer>> newRegistryLayer(const s3Services& s) {
  VORERERO_TRY(objectregistry::PgRegistry reg, processRegistry(s));
  // With no next layer there is nothing to forward to, so use this only for operations the
  // registry answers by itself.
  return std::make_shared<middleware::registryMiddleware>(nullptr, std::move(reg), s.bridge);
}

// Uses the same write-back cache router as the write chain, so an abort goes to where the parts
// were written.
Result<std::shared_ptr<MiddlewareLayer>> newMultipartAbortChain(const Context& ctx, const s3Services& s) {
  VORERERO_TRY(objectregistry::PgRegistry reg, processRegistry(s));
  VORERERO_TRY(std::shared_ptr<bridge::router::BackendRouter> cache, s.routing->NewWriteBackCacheBackendRouter(ctx));
  return std::make_shared<middleware::registryMiddleware>(middleware::NewRouterLayer(std::move(cache)), std::move(reg),
                                                          s.bridge);
}

}  // namespace vorerero::cmd
