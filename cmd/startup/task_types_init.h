// Process initialisation of the task queue: every task type the process
// runs is registered, in a fixed order, before the runner exists.
#pragma once

#include "pkg/base/error.h"
#include "pkg/task/type_registry.h"

namespace vorerero::startup {

// Registers the task types into registry: the lifecycle types, those of the
// object registry and of the write-back cache, then the background tasks
// of the bridge. The first failure is returned.
Error registerTaskTypes(task::TypeRegistry& registry);

}  // namespace vorerero::startup
