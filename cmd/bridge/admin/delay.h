// Delay: a duration written in JSON as its duration text ("1m30s").
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "pkg/base/error.h"

namespace vorerero::bridge::admin {

struct Delay {
  std::chrono::nanoseconds value{0};

  // The text form: hours, minutes and seconds from one second up with the
  // leading zero units left out ("1h0m0s", "2m0s", "1.5s"); below a second
  // one unit of ms, µs or ns ("500ms"); "0s" for zero.
  std::string ToString() const;
  nlohmann::json MarshalJSON() const { return ToString(); }
  // The raw JSON value with its double quotes stripped from both ends,
  // read as a duration: the strings "90s" and "1m30s" and the bare 0
  // parse; 5, null, arrays, objects and text beyond 64-bit nanoseconds
  // do not.
  static Result<Delay> UnmarshalJSON(const nlohmann::json& raw);
};

}  // namespace vorerero::bridge::admin
