/*
 * Holds the process's one task type registry and two replaceable factories that turn an id into a
 * removal task. The Register functions store a factory under the exclusive lock; the lookups in
 * detail share one template that calls it under the shared lock. A lookup made before its factory
 * is registered returns an error.
 */
#include "cmd/bridge/task_types.h"

#include <mutex>
#include <shared_mutex>

namespace vorerero::bridge {

namespace {

std::shared_mutex hooksLock;  // guards the two providers
RetiredVirtualBucketTaskProvider retiredVirtualBucketTaskProvider;
RetiredBackendTaskProvider retiredBackendTaskProvider;

// The shared lock stays held while the provider runs, so a provider must not call a Register
// function, which would wait for it forever. A null task becomes an error, so a success carries a
// task.
template <class Provider, class Arg>
Result<std::shared_ptr<task::Task>> provide(const Provider& provider, const Arg& arg, std::string_view hook) {
  std::shared_lock lock(hooksLock);
  if (!provider) return Unexpected(errors::Errorf("no {} task provider registered", hook));
  std::shared_ptr<task::Task> t = provider(arg);
  if (!t) return Unexpected(errors::Errorf("the {} task provider returned no task", hook));
  return t;
}

}  // namespace

std::shared_ptr<task::TypeRegistry> taskTypeRegistry() {
  static const std::shared_ptr<task::TypeRegistry> registry = task::NewTypeRegistry();
  return registry;
}

void RegisterRetiredVirtualBucketTaskProvider(RetiredVirtualBucketTaskProvider provider) {
  std::unique_lock lock(hooksLock);
  retiredVirtualBucketTaskProvider = std::move(provider);
}

void RegisterRetiredBackendTaskProvider(RetiredBackendTaskProvider provider) {
  std::unique_lock lock(hooksLock);
  retiredBackendTaskProvider = std::move(provider);
}

namespace detail {

Result<std::shared_ptr<task::Task>> retiredVirtualBucketTask(const std::string& bucketID) {
  return provide(retiredVirtualBucketTaskProvider, bucketID, "retired virtual bucket");
}

Result<std::shared_ptr<task::Task>> retiredBackendTask(const UUID& backendID) {
  return provide(retiredBackendTaskProvider, backendID, "retired backend");
}

}  // namespace detail

}  // namespace vorerero::bridge
