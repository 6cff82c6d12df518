/*
 * Maps task classes to type ids and back. add fills two maps under one exclusive lock: lookupType
 * finds a task's entry by its C++ class name, and unmarshal finds the decoder by type id; both
 * read under a shared lock.
 */
#include "pkg/task/type_registry.h"

#include <cxxabi.h>

#include <cstdlib>
#include <mutex>

namespace vorerero::task {

namespace detail {

std::string QualifiedName(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so it is released with free.
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace detail

std::shared_ptr<TypeRegistry> NewTypeRegistry() { return std::make_shared<TypeRegistry>(); }

Error TypeRegistry::add(const std::string& qualified, typeItem item, Decoder decode) {
  std::unique_lock lock(mutex);
  const std::string id = item.typeID.String();
  // Both keys are checked before either insert, so a refused registration leaves the two maps
  // unchanged and in step.
  if (items.contains(qualified) || types.contains(id)) {
    return errors::Errorf("type '{}' already registered", qualified);
  }
  items.emplace(qualified, std::move(item));
  types.emplace(id, typeEntry{qualified, std::move(decode)});
  return {};
}

Result<TypeRegistry::typeItem> TypeRegistry::lookupType(const Task& task) const {
  // Task is polymorphic, so typeid yields the object's dynamic class, not Task.
  const std::string qualified = detail::QualifiedName(typeid(task));
  std::shared_lock lock(mutex);
  auto it = items.find(qualified);
  if (it == items.end()) return Unexpected(errors::Errorf("type '{}' is not registered", qualified));
  return it->second;
}

Result<std::shared_ptr<Task>> TypeRegistry::unmarshal(const UUID& typeID, const std::string& data) const {
  // Copied out under the lock so that decoding runs without holding it.
  Decoder decode;
  {
    std::shared_lock lock(mutex);
    auto it = types.find(typeID.String());
    if (it == types.end()) {
      return Unexpected(errors::Errorf("type with id '{}' is not registered", typeID.String()));
    }
    decode = it->second.decode;
  }
  return decode(data);
}

}  // namespace vorerero::task
