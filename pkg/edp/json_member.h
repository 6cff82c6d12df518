// Key lookup in the service's JSON objects: an exact match first, else one
// that differs only in case; unknown keys are ignored by the readers.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "pkg/base/ascii.h"

namespace vorerero::edp {

// The value of key in object j; nullptr when missing or null (both leave
// the zero value).
inline const nlohmann::json* Member(const nlohmann::json& j, std::string_view key) {
  auto exact = j.find(key);
  const nlohmann::json* v = exact != j.end() ? &*exact : nullptr;
  if (!v) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (ascii::EqualFold(it.key(), key)) {
        v = &it.value();
        break;
      }
    }
  }
  return v && !v->is_null() ? v : nullptr;
}

}  // namespace vorerero::edp
