#include "cmd/startup/task_types_init.h"

#include "pkg/objectregistry/tasks.h"

namespace vorerero::startup {

Error registerTaskTypes(task::TypeRegistry& registry) {
  // The lifecycle and cache-eviction task types do not exist yet.
  VORERERO_RETURN_IF_ERROR(objectregistry::RegisterTaskTypes(registry));
  return {};
}

}  // namespace vorerero::startup
