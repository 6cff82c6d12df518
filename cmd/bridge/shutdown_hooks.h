// Functions run once, in registration order, when the signal loop ends the
// process; not run when a start-up step fails.
#pragma once

#include <functional>

namespace vorerero::bridge {

void registerShutdownHook(std::function<void()> hook);
// Runs and forgets the registered hooks.
void runShutdownHooks();

}  // namespace vorerero::bridge
