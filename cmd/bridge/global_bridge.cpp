/*
 * Keeps the facade in one atomic shared pointer, built on first use; a reader's copy keeps a
 * replaced facade alive.
 */
#include "cmd/bridge/global_bridge.h"

#include <atomic>

namespace vorerero::bridge {

namespace {
std::atomic<std::shared_ptr<Bridge>>& slot() {
  static std::atomic<std::shared_ptr<Bridge>> b;
  return b;
}
}  // namespace

std::shared_ptr<Bridge> globalBridge() { return slot().load(); }

void setGlobalBridge(std::shared_ptr<Bridge> b) { slot().store(std::move(b)); }

}  // namespace vorerero::bridge
