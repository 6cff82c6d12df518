// The sync worker's view of the process: versions through the registry
// layer over the process's registry, buckets through the facade, request
// information on each step's context, and the console's websocket hub.
#pragma once

#include "cmd/bridge/router/backend_fs.h"
#include "cmd/bridge/ws/hub.h"
#include "internal/synceng/source.h"

namespace vorerero::bridge::tasks {

// REQUIRES: objectregistry::DefaultRegistry set before the worker starts.
synceng::Services NewSyncServices(const router::BridgeFn& bridge, ws::Hub& hub);

}  // namespace vorerero::bridge::tasks
