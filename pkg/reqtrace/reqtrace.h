// The request id the request-tracing handler keeps in a request's Context.
#pragma once

#include <string>

#include "pkg/base/context.h"

namespace vorerero::reqtrace {

// Under this key the tracing handler stores the request id.
inline const ContextKey<std::string> RequestIDKey;

}  // namespace vorerero::reqtrace
