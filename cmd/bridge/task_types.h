// The process's one task type registry. Start-up registers the task types
// in it before the task runner is built over it; it starts empty.
#pragma once

#include <memory>

#include "pkg/task/type_registry.h"

namespace vorerero::bridge {

// Thread safety: the registry carries its own lock.
std::shared_ptr<task::TypeRegistry> taskTypeRegistry();

}  // namespace vorerero::bridge
