// Typed condition values as a policy lists them: booleans, integers and
// strings, never equal across kinds ("1" is not 1).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace vorerero::policy::condition {

using Json = nlohmann::ordered_json;

enum class Kind { kNone, kBool, kInt, kString };

class Value {
 public:
  Value() = default;
  static Value Bool(bool b);
  static Value Int(int64_t i);
  static Value Str(std::string s);

  Result<bool> GetBool() const;
  Result<int64_t> GetInt() const;
  Result<std::string> GetString() const;
  Kind GetType() const { return t_; }

  void StoreBool(bool b);
  void StoreInt(int64_t i);
  void StoreString(std::string s);

  // "true"/"false", the decimal digits, the string, or "" for no kind.
  std::string String() const;

  Result<Json> MarshalJSON() const;
  Error UnmarshalJSON(const Json& j);

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Kind t_ = Kind::kNone;
  std::string s_;
  int64_t i_ = 0;
  bool b_ = false;
};

// Values without duplicates, kept in the order first added.
class ValueSet {
 public:
  ValueSet() = default;
  void Add(Value v);
  bool Contains(const Value& v) const;
  const std::vector<Value>& values() const { return values_; }
  size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }

  Result<Json> MarshalJSON() const;
  // One value, or an array of distinct values (at least one).
  Error UnmarshalJSON(const Json& j);

 private:
  std::vector<Value> values_;
};

ValueSet NewValueSet(std::initializer_list<Value> values);

}  // namespace vorerero::policy::condition
