/*
 * Keeps one mutex-guarded list of callbacks for the process and empties it on each run.
 */
#include "cmd/bridge/shutdown_hooks.h"

#include <mutex>
#include <vector>

namespace vorerero::bridge {

namespace {
std::mutex hooksMu;  // guards hooks()
std::vector<std::function<void()>>& hooks() {
  static std::vector<std::function<void()>> h;
  return h;
}
}  // namespace

void registerShutdownHook(std::function<void()> hook) {
  std::lock_guard lock(hooksMu);
  hooks().push_back(std::move(hook));
}

void runShutdownHooks() {
  // Hooks run from this list with the mutex free, so one may register another without deadlock.
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(hooksMu);
    run.swap(hooks());
  }
  for (auto& h : run) h();
}

}  // namespace vorerero::bridge
