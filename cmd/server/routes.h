// The route tables of every interface (admin REST API, metrics, web
// console, S3 API, IAM query API) and the handler chain around them.
#pragma once

#include <map>
#include <string>

#include "cmd/auth/auth_type.h"
#include "cmd/server/handler_chain.h"
#include "cmd/server/router.h"
#include "pkg/base/context.h"

namespace vorerero::cmd {

// The handlers of the routes by name ("GetObjectHandler", "Web.rpc", ...);
// a name without a handler answers NotImplemented.
using RouteHandlers = std::map<std::string, http::Handler, std::less<>>;

// Whether a query key names an S3 subresource; the S3 routes pass a request
// naming one only to the handler that serves it and answer NotImplemented
// otherwise.
bool isS3Subresource(std::string_view key);

void registerAPIRouter(Router& router, const RouteHandlers& h);
void RegisterMetricsRouter(Router& router, const RouteHandlers& h);
Error registerVorereroWebRouter(Router& router, const RouteHandlers& h);
void registerVorereroRouter(Router& router, const RouteHandlers& h);
void registerIAMRouter(Router& router, const RouteHandlers& h);

// The router with every route, inside the whole chain, outermost first:
// request log, credential mapping, signature type, unsupported
// sub-resources, CORS, request time, browser cache control, reserved
// buckets, browser redirect, cross-domain policy, header size, body size,
// statistics, S3-API switch.
Result<http::Handler> configureVorereroHandler(const Context& ctx, const RouteHandlers& handlers,
                                               const ChainDeps& deps);

}  // namespace vorerero::cmd
