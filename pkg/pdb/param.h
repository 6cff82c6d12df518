// Param: one bound value of a parameterised statement ($1, $2, ...).
//
// Values travel in text form, except bytes, which travel in binary form as
// bytea. An empty optional binds NULL.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/uuid.h"

namespace vorerero::pdb {

// Raw bytes for a BYTEA column (as a parameter and as a column read).
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

using TimePoint = std::chrono::system_clock::time_point;

// Formats a time as PostgreSQL reads it: "2006-01-02 15:04:05.000000+00".
std::string FormatTime(TimePoint t);

class Param {
 public:
  Param(std::nullopt_t) {}  // NOLINT: NULL
  Param(const char* s) {  // NOLINT: a null pointer binds NULL
    if (s) value_ = std::string(s);
  }
  Param(std::string_view s) : value_(std::string(s)) {}  // NOLINT
  Param(const std::string& s) : value_(s) {}  // NOLINT
  Param(bool b) : value_(b ? "true" : "false") {}  // NOLINT
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Param(T v) : value_(std::to_string(v)) {}  // NOLINT
  Param(double v);  // NOLINT
  Param(const UUID& u) : value_(u.String()) {}  // NOLINT
  Param(TimePoint t) : value_(FormatTime(t)) {}  // NOLINT
  Param(const Bytes& b) : value_(b.data), binary_(true) {}  // NOLINT
  template <class T>
  Param(const std::optional<T>& v) {  // NOLINT
    if (v) *this = Param(*v);
  }

  bool IsNull() const { return !value_.has_value(); }
  const std::optional<std::string>& Value() const { return value_; }
  // Bytes bind in binary form with the bytea type.
  bool Binary() const { return binary_; }

 private:
  std::optional<std::string> value_;
  bool binary_ = false;
};

}  // namespace vorerero::pdb
