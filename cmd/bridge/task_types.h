// The process's task types: the type registry that process initialisation
// fills and the runner decodes with, and the hooks through which the facade
// gets the tasks that remove a retired virtual bucket or backend. Those task
// types live with the other background tasks, which depend on the facade,
// so the facade receives them as factories, as the object registry does.
//
// Thread safety: the hooks are guarded by one reader-writer lock; they are
// set during process initialisation.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/base/error.h"
#include "pkg/base/uuid.h"
#include "pkg/task/task.h"
#include "pkg/task/type_registry.h"

namespace vorerero::bridge {

// The process-wide registry (never null).
std::shared_ptr<task::TypeRegistry> taskTypeRegistry();

using RetiredVirtualBucketTaskProvider = std::function<std::shared_ptr<task::Task>(const std::string& bucketID)>;
using RetiredBackendTaskProvider = std::function<std::shared_ptr<task::Task>(const UUID& backendID)>;

void RegisterRetiredVirtualBucketTaskProvider(RetiredVirtualBucketTaskProvider provider);
void RegisterRetiredBackendTaskProvider(RetiredBackendTaskProvider provider);

namespace detail {
// The task of a hook; an error when the hook is not set.
Result<std::shared_ptr<task::Task>> retiredVirtualBucketTask(const std::string& bucketID);
Result<std::shared_ptr<task::Task>> retiredBackendTask(const UUID& backendID);
}  // namespace detail

}  // namespace vorerero::bridge
