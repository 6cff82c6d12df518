// A request's configuration reads: the first is checked against the
// configuration log as any read is, and those after it may be served under
// the look that vouched for it, while that look's entries stand (no change
// seen since, no look failed, no change of this process) and for at most
// kConfigScopeHold from the first. So a request's reads see one state of
// the configuration, and a request waits for a look at the log at most
// once: a change committed at T is seen by every request that starts at or
// after T + the check interval.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "pkg/base/context.h"

namespace vorerero::pdb {

inline constexpr std::chrono::seconds kConfigScopeHold{1};

struct ConfigReadScope {
  // The cache's generation that the first read was served under, and until
  // when (steady clock ticks) later reads may use it; 0: no read yet.
  std::atomic<uint64_t> generation{0};
  std::atomic<int64_t> until{0};
};

inline const ContextKey<std::shared_ptr<ConfigReadScope>> kConfigReadScopeKey;

// ctx with a scope of its own for the configuration reads under it.
inline Context WithConfigReadScope(const Context& ctx) {
  return Context::WithValue(ctx, kConfigReadScopeKey, std::make_shared<ConfigReadScope>());
}

}  // namespace vorerero::pdb
