// A backend router as the last layer of a middleware chain.
#pragma once

#include <memory>

#include "cmd/bridge/router/backend_base.h"
#include "cmd/middleware_layer.h"

namespace vorerero::middleware {

// Forwards the 18 object operations to router unchanged.
std::shared_ptr<cmd::MiddlewareLayer> NewRouterLayer(std::shared_ptr<bridge::router::BackendRouter> router);

}  // namespace vorerero::middleware
