#include "cmd/startup/task_types_init.h"

#include "cmd/bridge/tasks/catalogue.h"
#include "pkg/objectregistry/tasks.h"

namespace vorerero::startup {

Error registerTaskTypes(task::TypeRegistry& registry) {
  // The lifecycle and cache-eviction task types do not exist yet.
  VORERERO_RETURN_IF_ERROR(objectregistry::RegisterTaskTypes(registry));
  // The data-moving tasks, and the providers the registry schedules them by.
  VORERERO_RETURN_IF_ERROR(bridge::tasks::RegisterTaskTypes(registry));
  return {};
}

}  // namespace vorerero::startup
