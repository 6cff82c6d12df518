// What the bridge's tasks reach of the rest of the process: the
// configuration facade and backend routing. Start-up installs the
// process's own; tests install theirs.
//
// Thread safety: any thread; a reader sees the old or the new services.
#pragma once

#include <memory>

#include "cmd/bridge/bridge.h"
#include "cmd/bridge/router/backend_fs.h"
#include "cmd/bridge/router/routing.h"
#include "pkg/lifecycle/store.h"

namespace vorerero::bridge::tasks {

struct Services {
  // The configuration facade; empty until start-up has set it.
  router::BridgeFn bridge;
  std::shared_ptr<router::Routing> routing = router::unavailableRouting();
  // The facade's lifecycle store; none until start-up has set it.
  std::shared_ptr<lifecycle::Store> lifecycle;
};

// The installed services: no facade and unavailable routing until
// SetServices. (This package sits below the facade's own library, which
// schedules its tasks, so start-up hands the facade in.)
std::shared_ptr<const Services> services();
void SetServices(Services s);

// The facade, or "configuration not loaded" when there is none.
Result<std::shared_ptr<Bridge>> requireBridge(const Services& s);

}  // namespace vorerero::bridge::tasks
