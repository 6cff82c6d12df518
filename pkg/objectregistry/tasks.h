// The registry's tasks: the hooks through which it asks the task layer for
// the tasks that delete a segment and process a newly registered object,
// and its own task, which prunes expired object versions.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "pkg/base/uuid.h"
#include "pkg/task/task.h"
#include "pkg/task/type_registry.h"

namespace vorerero::objectregistry {

// The task that deletes segment segmentID.
using DeleteSegmentTaskProvider = std::function<std::shared_ptr<task::Task>(const std::string& segmentID)>;
// The task that processes a newly registered object version.
using ObjectUploadProcessingTaskProvider = std::function<std::shared_ptr<task::Task>(
    const std::string& objectID, const UUID& virtualBucketID, const std::string& key,
    const std::string& segmentInstanceID, bool isCopyAction)>;

struct SegmentInstance;
// A task as the registry schedules it.
struct ScheduledTask {
  std::shared_ptr<task::Task> Task;
  std::string Description;
};
// The copy of a newly registered instance to its bucket's region, when the
// processing task would do nothing but schedule it (no event-driven policy
// applies); no task: the processing task is scheduled.
using UploadCopyTaskProvider =
    std::function<ScheduledTask(const SegmentInstance& instance, bool bucketCaching, bool isCopyAction)>;

// Set at start-up, before the registry serves requests. Thread safety:
// the hooks are guarded by one reader-writer lock.
void RegisterDeleteSegmentTaskProvider(DeleteSegmentTaskProvider provider);
void RegisterObjectUploadProcessingTaskProvider(ObjectUploadProcessingTaskProvider provider);
void RegisterUploadCopyTaskProvider(UploadCopyTaskProvider provider);

namespace detail {
// The task of a hook; an error when the hook is not set.
Result<std::shared_ptr<task::Task>> deleteSegmentTask(const std::string& segmentID);
Result<std::shared_ptr<task::Task>> objectUploadProcessingTask(const std::string& objectID, const UUID& bucketID,
                                                               const std::string& key, const std::string& instanceID,
                                                               bool isCopyAction);
// The hook's copy task; none when the hook is not set or declines.
ScheduledTask uploadCopyTask(const SegmentInstance& instance, bool bucketCaching, bool isCopyAction);
}  // namespace detail

inline constexpr std::string_view kPruneExpiredObjectsTaskType = "526187d1-d19f-48f0-aca8-1e5037204bfa";
inline constexpr std::string_view kPruneExpiredObjectsTaskName = "Prune Expired Objects";
inline constexpr std::string_view kPruneDescription = "Pruning registry for expired objects";
// Versions removed per run; a full batch runs again at once.
inline constexpr int kPruneBatch = 100;

// Removes up to 100 expired versions of DefaultRegistry per run, condemns
// the segments no other version links to, and makes the newest remaining
// version of each key latest again. Comes back in a minute, at once after
// a full batch.
struct PruneExpiredObjectsTask final : task::Task {
  task::RunResult Run(const Context& ctx, task::Runner& runner) override;
};
inline void to_json(nlohmann::json& j, const PruneExpiredObjectsTask&) { j = nlohmann::json::object(); }
inline void from_json(const nlohmann::json&, PruneExpiredObjectsTask&) {}

// Registers PruneExpiredObjectsTask as the unique "Prune Expired Objects".
Error RegisterTaskTypes(task::TypeRegistry& registry);

}  // namespace vorerero::objectregistry
