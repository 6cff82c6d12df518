/*
 * Holds typed condition values, collects them into duplicate-free sets and converts both to and
 * from JSON. Each value carries one kind, and the getters refuse another kind instead of
 * converting. Sets rest on the equality of values, which compares the kind and every field, so the
 * Store methods must leave unused fields at their defaults. Reading a set goes through the reading
 * of single values and replaces the old content only on success.
 */
#include "pkg/policy/condition/value.h"

#include <fmt/format.h>

namespace vorerero::policy::condition {

Value Value::Bool(bool b) {
  Value v;
  v.StoreBool(b);
  return v;
}
Value Value::Int(int64_t i) {
  Value v;
  v.StoreInt(i);
  return v;
}
Value Value::Str(std::string s) {
  Value v;
  v.StoreString(std::move(s));
  return v;
}

Result<bool> Value::GetBool() const {
  if (t_ != Kind::kBool) return Unexpected(errors::New("not a bool Value"));
  return b_;
}
Result<int64_t> Value::GetInt() const {
  if (t_ != Kind::kInt) return Unexpected(errors::New("not a int Value"));
  return i_;
}
Result<std::string> Value::GetString() const {
  if (t_ != Kind::kString) return Unexpected(errors::New("not a string Value"));
  return s_;
}

// The reset comes first because equality compares all fields: an integer 5 turned into true would
// otherwise keep i_ at 5 and differ from a fresh Bool(true).
void Value::StoreBool(bool b) { *this = Value(), t_ = Kind::kBool, b_ = b; }
void Value::StoreInt(int64_t i) { *this = Value(), t_ = Kind::kInt, i_ = i; }
void Value::StoreString(std::string s) { *this = Value(), t_ = Kind::kString, s_ = std::move(s); }

std::string Value::String() const {
  switch (t_) {
    case Kind::kBool:
      return b_ ? "true" : "false";
    case Kind::kInt:
      return std::to_string(i_);
    case Kind::kString:
      return s_;
    case Kind::kNone:
      break;
  }
  return "";
}

Result<Json> Value::MarshalJSON() const {
  switch (t_) {
    case Kind::kBool:
      return Json(b_);
    case Kind::kInt:
      return Json(i_);
    case Kind::kString:
      return Json(s_);
    case Kind::kNone:
      break;
  }
  return Unexpected(errors::New("unknown value kind none"));
}

Error Value::UnmarshalJSON(const Json& j) {
  if (j.is_null()) {
    StoreBool(false);
    return {};
  }
  if (j.is_boolean()) {
    StoreBool(j.get<bool>());
    return {};
  }
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    StoreInt(j.get<int64_t>());
    return {};
  }
  // The JSON library counts unsigned numbers as integers too, so they are kept apart and
  // range-checked: 9223372036854775807 fits, one more falls through to the error.
  if (j.is_number_unsigned() && j.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    StoreInt(static_cast<int64_t>(j.get<uint64_t>()));
    return {};
  }
  if (j.is_string()) {
    StoreString(j.get<std::string>());
    return {};
  }
  std::string raw = j.dump();
  std::vector<int> bytes(raw.begin(), raw.end());
  // char may be signed, so the mask keeps bytes in 0 to 255. The number 1.5 is reported as [49 46
  // 53].
  for (int& b : bytes) b &= 0xFF;
  return errors::Errorf("unknown json data '[{}]'", fmt::join(bytes, " "));
}

void ValueSet::Add(Value v) {
  if (!Contains(v)) values_.push_back(std::move(v));
}

bool ValueSet::Contains(const Value& v) const {
  for (const Value& m : values_) {
    if (m == v) return true;
  }
  return false;
}

Result<Json> ValueSet::MarshalJSON() const {
  // An empty set has no JSON form here, just as UnmarshalJSON refuses an empty array.
  if (values_.empty()) return Unexpected(errors::New("invalid value set []"));
  Json out = Json::array();
  for (const Value& v : values_) {
    VORERERO_TRY(Json j, v.MarshalJSON());
    out.push_back(std::move(j));
  }
  return out;
}

Error ValueSet::UnmarshalJSON(const Json& j) {
  if (!j.is_array()) {
    Value v;
    VORERERO_RETURN_IF_ERROR(v.UnmarshalJSON(j));
    values_ = {std::move(v)};
    return {};
  }
  if (j.empty()) return errors::New("invalid value");
  ValueSet out;
  for (const Json& e : j) {
    Value v;
    VORERERO_RETURN_IF_ERROR(v.UnmarshalJSON(e));
    // Unlike Add, which drops repeats silently, reading reports them. Null reads as false, so
    // [null, false] is a duplicate, while [1, "1"] is not.
    if (out.Contains(v)) return errors::Errorf("duplicate value found '{}'", v.String());
    out.values_.push_back(std::move(v));
  }
  *this = std::move(out);
  return {};
}

ValueSet NewValueSet(std::initializer_list<Value> values) {
  ValueSet s;
  for (const Value& v : values) s.Add(v);
  return s;
}

}  // namespace vorerero::policy::condition
