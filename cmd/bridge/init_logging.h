#pragma once

#include "cmd/bridge/bridge.h"
#include "pkg/base/context.h"

namespace vorerero::bridge {

// (Re)builds the process logger from the log settings stored behind b; at
// start-up and after the web console stored new settings.
void InitLogging(const Context& ctx, Bridge& b);

}  // namespace vorerero::bridge
