/*
 * Keeps one process-wide set of services behind an atomic pointer; SetServices swaps in a whole
 * new set, and a caller holding the old one keeps it intact.
 */
#include "cmd/bridge/tasks/services.h"

#include <atomic>

namespace vorerero::bridge::tasks {

namespace {

std::atomic<std::shared_ptr<const Services>>& installed() {
  static std::atomic<std::shared_ptr<const Services>> s{std::make_shared<const Services>()};
  return s;
}

const Error errNoBridge = errors::New("configuration not loaded");

}  // namespace

std::shared_ptr<const Services> services() { return installed().load(); }

void SetServices(Services s) {
  // Callers dereference routing unchecked, so null is replaced here.
  if (!s.routing) s.routing = router::unavailableRouting();
  installed().store(std::make_shared<const Services>(std::move(s)));
}

Result<std::shared_ptr<Bridge>> requireBridge(const Services& s) {
  // Either the function or its result may be empty.
  std::shared_ptr<Bridge> b = s.bridge ? s.bridge() : nullptr;
  if (!b) return Unexpected(errNoBridge);
  return b;
}

}  // namespace vorerero::bridge::tasks
