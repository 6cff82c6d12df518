// TypeRegistry: maps a task value to its fixed type id and back.
//
//   registry.RegisterType("Delete Segment", id, std::make_shared<DeleteSegmentTask>());
//
// A task type T derives from Task and has nlohmann to_json/from_json (a
// to_json into nlohmann::ordered_json keeps the member order); a
// value, a pointer or a shared_ptr of it name the same type.
//
// Thread safety: registrations take the lock for writing, look-ups for
// reading; registrations belong to process initialisation.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>

#include "pkg/task/task.h"

namespace vorerero::task {

namespace detail {
// The demangled name of a type ("vorerero::bridge::DeleteSegmentTask").
std::string QualifiedName(const std::type_info& type);

template <class I>
struct Pointee {
  using type = std::remove_cvref_t<std::remove_pointer_t<std::remove_cvref_t<I>>>;
};
template <class T>
struct Pointee<std::shared_ptr<T>> {
  using type = std::remove_cv_t<T>;
};
}  // namespace detail

class TypeRegistry {
 public:
  // The JSON of a task of the type, and a new task from JSON.
  using Encoder = std::function<Result<std::string>(const Task&)>;
  using Decoder = std::function<Result<std::shared_ptr<Task>>(const std::string&)>;

  struct typeItem {
    std::string name;
    UUID typeID;
    bool unique = false;
    Encoder encode;
  };

  template <class I>
  Error RegisterType(std::string name, const UUID& typeID, const I& instance) {
    return registerType(std::move(name), typeID, instance, false);
  }
  template <class I>
  Error RegisterUniqueType(std::string name, const UUID& typeID, const I& instance) {
    return registerType(std::move(name), typeID, instance, true);
  }

  // The registered item of task's type: "type '%s' is not registered".
  Result<typeItem> lookupType(const Task& task) const;
  // A new task of the type registered under typeID, decoded from data.
  Result<std::shared_ptr<Task>> unmarshal(const UUID& typeID, const std::string& data) const;

 private:
  template <class I>
  Error registerType(std::string name, const UUID& typeID, const I& /*instance*/, bool unique) {
    using T = typename detail::Pointee<I>::type;
    const std::string qualified = detail::QualifiedName(typeid(T));
    if constexpr (!std::is_base_of_v<Task, T>) {
      return errors::Errorf("type '{}' must implement the Task interface", qualified);
    } else {
      Encoder encode = [](const Task& t) -> Result<std::string> {
        try {
          // A type that encodes into an ordered object keeps its members in
          // the order it writes them.
          using J = std::conditional_t<std::is_constructible_v<nlohmann::ordered_json, const T&>,
                                       nlohmann::ordered_json, nlohmann::json>;
          J j = static_cast<const T&>(t);
          if (j.is_null()) j = J::object();
          return j.dump();
        } catch (const std::exception& e) {
          return Unexpected(errors::Errorf("{}", e.what()));
        }
      };
      Decoder decode = [](const std::string& data) -> Result<std::shared_ptr<Task>> {
        auto t = std::make_shared<T>();
        try {
          nlohmann::json::parse(data).get_to(*t);
        } catch (const std::exception& e) {
          return Unexpected(errors::Errorf("{}", e.what()));
        }
        return std::shared_ptr<Task>(std::move(t));
      };
      return add(qualified, typeItem{std::move(name), typeID, unique, std::move(encode)}, std::move(decode));
    }
  }
  Error add(const std::string& qualified, typeItem item, Decoder decode);

  struct typeEntry {
    std::string qualified;
    Decoder decode;
  };

  mutable std::shared_mutex mutex;         // guards items and types
  std::map<std::string, typeItem> items;   // by qualified type name
  std::map<std::string, typeEntry> types;  // by type id text
};

std::shared_ptr<TypeRegistry> NewTypeRegistry();

}  // namespace vorerero::task
