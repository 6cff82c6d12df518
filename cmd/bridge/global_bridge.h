// The process's configuration facade, installed once by the start-up
// sequence and read by nearly every subsystem.
#pragma once

#include <memory>

#include "cmd/bridge/bridge.h"

namespace vorerero::bridge {

// The installed facade; null until the start-up sequence has set it.
// Thread safety: any thread; a reader sees the old or the new facade.
std::shared_ptr<Bridge> globalBridge();
void setGlobalBridge(std::shared_ptr<Bridge> b);

}  // namespace vorerero::bridge
