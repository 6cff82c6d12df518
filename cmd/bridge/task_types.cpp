#include "cmd/bridge/task_types.h"

namespace vorerero::bridge {

std::shared_ptr<task::TypeRegistry> taskTypeRegistry() {
  static const std::shared_ptr<task::TypeRegistry> registry = task::NewTypeRegistry();
  return registry;
}

}  // namespace vorerero::bridge
