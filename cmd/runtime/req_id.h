#pragma once

#include "pkg/base/context.h"

namespace vorerero::cmd {

// dst carrying src's request id (the request-trace key), when src has one;
// background work keeps the id of the request that started it without its
// cancellation.
Context WithReqIDFrom(const Context& dst, const Context& src);

}  // namespace vorerero::cmd
