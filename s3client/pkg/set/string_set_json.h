// nlohmann-json hooks for StringSet, for packages whose records hold one.
// Kept apart so that string_set.h stays free of the JSON headers.
#pragma once

#include <nlohmann/json.hpp>

#include "s3client/pkg/set/string_set.h"

namespace s3client::set {

inline void to_json(nlohmann::json& j, const StringSet& s) { j = s.ToSlice(); }

// Throws nlohmann::json::exception on a value that is neither a string nor
// an array of strings, as every from_json hook does; callers catch it at
// their parse call.
inline void from_json(const nlohmann::json& j, StringSet& s) {
  StringSet out;
  if (j.is_string()) {
    out.Add(j.get<std::string>());
  } else if (!j.is_null()) {
    for (const auto& m : j.get<std::vector<std::string>>()) out.Add(m);
  }
  s = std::move(out);
}

}  // namespace s3client::set
