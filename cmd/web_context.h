// The logging context of a request: its request information in a child of
// the request's Context.
#pragma once

#include <string>

#include "pkg/base/context.h"
#include "pkg/http/request.h"

namespace vorerero::cmd {

// A child of r's context carrying the client address, user agent, request
// id (from the tracing handler), API name, bucket, and the prefix as the
// object name when it is set, else the object. w is not used.
Context newWebContext(const http::Request& r, http::ResponseWriter& w, const std::string& api,
                      const std::string& bucket, const std::string& object, const std::string& prefix);

// The route variable name of r; empty when the route has none.
std::string routeVar(const http::Request& r, const std::string& name);

// newWebContext with the route variables "bucket", "object" and "prefix".
Context newContext(const http::Request& r, http::ResponseWriter& w, const std::string& api);

}  // namespace vorerero::cmd
