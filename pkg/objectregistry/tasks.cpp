/*
 * Keeps three process-wide task factories, which start-up code installs and the registry later
 * calls to obtain tasks. Registering again replaces the earlier provider. A missing provider is an
 * error for the delete and processing tasks, but for the copy task it just yields an empty result.
 * RegisterTaskTypes is separate from these hooks and adds the prune task to a type registry.
 */
#include "pkg/objectregistry/tasks.h"

#include <mutex>
#include <shared_mutex>

namespace vorerero::objectregistry {

namespace {

// Providers are called with the shared lock held, so a provider must not call a Register function,
// which would wait for its own caller.
std::shared_mutex hooksLock;  // guards the three providers
DeleteSegmentTaskProvider deleteSegmentTaskProvider;
ObjectUploadProcessingTaskProvider objectUploadProcessingTaskProvider;
UploadCopyTaskProvider uploadCopyTaskProvider;

// Turns a null task into an error, so a successful result holds a task; hook only names the
// provider in the message.
Result<std::shared_ptr<task::Task>> made(std::shared_ptr<task::Task> t, std::string_view hook) {
  if (!t) return Unexpected(errors::Errorf("the {} task provider returned no task", hook));
  return t;
}

}  // namespace

void RegisterDeleteSegmentTaskProvider(DeleteSegmentTaskProvider provider) {
  // Waits for running provider calls to finish, as a std::function must not be replaced while it
  // executes.
  std::unique_lock lock(hooksLock);
  deleteSegmentTaskProvider = std::move(provider);
}

void RegisterObjectUploadProcessingTaskProvider(ObjectUploadProcessingTaskProvider provider) {
  std::unique_lock lock(hooksLock);
  objectUploadProcessingTaskProvider = std::move(provider);
}

void RegisterUploadCopyTaskProvider(UploadCopyTaskProvider provider) {
  std::unique_lock lock(hooksLock);
  uploadCopyTaskProvider = std::move(provider);
}

namespace detail {

Result<std::shared_ptr<task::Task>> deleteSegmentTask(const std::string& segmentID) {
  std::shared_lock lock(hooksLock);
  // Calling an empty std::function would throw, hence the test first.
  if (!deleteSegmentTaskProvider) return Unexpected(errors::New("no delete segment task provider registered"));
  return made(deleteSegmentTaskProvider(segmentID), "delete segment");
}

Result<std::shared_ptr<task::Task>> objectUploadProcessingTask(const std::string& objectID, const UUID& bucketID,
                                                               const std::string& key, const std::string& instanceID,
                                                               bool isCopyAction) {
  std::shared_lock lock(hooksLock);
  if (!objectUploadProcessingTaskProvider)
    return Unexpected(errors::New("no object upload processing task provider registered"));
  return made(objectUploadProcessingTaskProvider(objectID, bucketID, key, instanceID, isCopyAction),
              "object upload processing");
}

ScheduledTask uploadCopyTask(const SegmentInstance& instance, bool bucketCaching, bool isCopyAction) {
  std::shared_lock lock(hooksLock);
  // An empty ScheduledTask is a valid answer here, so the provider's result is returned as it is,
  // without the null check in made.
  if (!uploadCopyTaskProvider) return {};
  return uploadCopyTaskProvider(instance, bucketCaching, isCopyAction);
}

}  // namespace detail

Error RegisterTaskTypes(task::TypeRegistry& registry) {
  // An id that does not parse returns here, before anything is registered.
  VORERERO_TRY(UUID id, UUID::Parse(kPruneExpiredObjectsTaskType));
  return registry.RegisterUniqueType(std::string(kPruneExpiredObjectsTaskName), id,
                                     std::make_shared<PruneExpiredObjectsTask>());
}

}  // namespace vorerero::objectregistry
