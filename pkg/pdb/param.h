// Param: one bound value of a parameterised statement ($1, $2, ...).
//
// Values travel in text form, except bytes, which travel in binary form as
// bytea. An empty optional binds NULL. A std::vector binds as a
// one-dimensional array (TEXT[] for strings; an empty optional element is a
// NULL element); Json binds as JSONB.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/uuid.h"

namespace vorerero::pdb {

// Raw bytes for a BYTEA column (as a parameter and as a column read).
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// The text of a JSON value, for a JSONB column (as a parameter and as a
// column read). The server checks and normalises it.
struct Json {
  std::string text;
  friend bool operator==(const Json&, const Json&) = default;
};

using TimePoint = std::chrono::system_clock::time_point;

// Formats a time as PostgreSQL reads it: "2006-01-02 15:04:05.000000+00".
std::string FormatTime(TimePoint t);

class Param;

namespace detail {
// Type OIDs of the parameters bound with a type; the others are left for
// the server to infer from the statement.
inline constexpr uint32_t kByteaOid = 17;
inline constexpr uint32_t kTextArrayOid = 1009;
inline constexpr uint32_t kJsonbOid = 3802;

// The array literal of elements: {"a","b",NULL}.
std::string ArrayLiteral(const std::vector<Param>& elements);
}  // namespace detail

class Param {
 public:
  Param(std::nullopt_t) {}  // NOLINT: NULL
  Param(const char* s) {    // NOLINT: a null pointer binds NULL
    if (s) value_ = std::string(s);
  }
  Param(std::string_view s) : value_(std::string(s)) {}  // NOLINT
  Param(const std::string& s) : value_(s) {}             // NOLINT
  Param(bool b) : value_(b ? "true" : "false") {}        // NOLINT
  template <std::integral T>
  requires(!std::same_as<T, bool>) Param(T v) : value_(std::to_string(v)) {}          // NOLINT
  Param(double v);                                                                    // NOLINT
  Param(const UUID& u) : value_(u.String()) {}                                        // NOLINT
  Param(TimePoint t) : value_(FormatTime(t)) {}                                       // NOLINT
  Param(const Bytes& b) : value_(b.data), type_(detail::kByteaOid), binary_(true) {}  // NOLINT
  Param(const Json& j) : value_(j.text), type_(detail::kJsonbOid) {}                  // NOLINT
  template <class T>
  Param(const std::optional<T>& v) {  // NOLINT
    if (v) *this = Param(*v);
  }
  template <class T>
  Param(const std::vector<T>& v)  // NOLINT
      : type_(std::same_as<T, std::string> ? detail::kTextArrayOid : 0) {
    static_assert(!std::same_as<T, Bytes>, "bytea arrays are not supported");
    std::vector<Param> elements(v.begin(), v.end());
    value_ = detail::ArrayLiteral(elements);
  }

  bool IsNull() const { return !value_.has_value(); }
  const std::optional<std::string>& Value() const { return value_; }
  // The parameter's type OID; 0 leaves it to the server.
  uint32_t Type() const { return type_; }
  // Bytes bind in binary form with the bytea type.
  bool Binary() const { return binary_; }

 private:
  std::optional<std::string> value_;
  uint32_t type_ = 0;
  bool binary_ = false;
};

}  // namespace vorerero::pdb
