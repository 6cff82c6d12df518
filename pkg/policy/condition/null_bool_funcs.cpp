// "Null" (is the fact absent?) and "Bool" (the secure-transport flag).
#include <fmt/format.h>

#include "pkg/policy/condition/operators.h"

namespace vorerero::policy::condition {

namespace {

// Text outside these spellings, such as "yes" or "tRUE", gives no value, which callers must keep
// apart from false.
std::optional<bool> parseBoolText(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// The one boolean value of a "Null" or "Bool" condition; what says "for
// Null condition" or "for boolean condition" in the messages.
Result<Value> oneBoolean(const ValueSet& values, std::string_view what) {
  // Also guards the front() below against an empty set.
  if (values.size() != 1) return Unexpected(errors::Errorf("only one value is allowed for {} condition", what));
  const Value& v = values.values().front();
  if (v.GetType() == Kind::kString) {
    if (!parseBoolText(v.String())) {
      return Unexpected(errors::Errorf("value must be a boolean string for {} condition", what));
    }
    // The string is returned as written, not turned into a boolean, because Bool compares the
    // request with the exact text.
    return v;
  }
  if (v.GetType() != Kind::kBool) return Unexpected(errors::Errorf("value must be a boolean for {} condition", what));
  return v;
}

// Never answers unknown: a fact is either present or absent, so Allow and Deny see the same
// result.
class nullFunc final : public Function {
 public:
  nullFunc(Key k, bool value) : name_("Null"), k_(std::move(k)), lookup_(k_), value_(value) {}
  std::string String() const override { return fmt::format("Null:{}:{}", k_.String(), value_); }
  Outcome evaluate(const ConditionValues& values) const override {
    // With value_ true it holds when the lookup finds nothing, with false when it finds something.
    // A prefix of "a" therefore fails "true" and passes "false".
    return lookup_.Values(values).empty() == value_ ? Outcome::kTrue : Outcome::kFalse;
  }
  const Key& key() const override { return k_; }
  const condition::name& name() const override { return name_; }
  std::map<std::string, ValueSet> toMap() const override {
    if (!k_.IsValid()) return {};
    return {{k_.String(), NewValueSet({Value::Bool(value_)})}};
  }

 private:
  condition::name name_;
  Key k_;
  KeyLookup lookup_;
  bool value_;
};

// Keeps its value as text, so "1" and "true" are both accepted on reading but hold for different
// requests.
class booleanFunc final : public Function {
 public:
  booleanFunc(Key k, std::string value) : name_("Bool"), k_(std::move(k)), lookup_(k_), value_(std::move(value)) {}
  std::string String() const override { return fmt::format("Bool:{}:{}", k_.String(), value_); }
  // The text as written ("TRUE" holds only for "TRUE"). Without a value the
  // flag is unknown, which never grants.
  Outcome evaluate(const ConditionValues& values) const override {
    std::span<const std::string> request = lookup_.Values(values);
    // Must come before front(), which needs at least one value.
    if (request.empty()) return Outcome::kUnknown;
    // Only the first request value is compared.
    return request.front() == value_ ? Outcome::kTrue : Outcome::kFalse;
  }
  const Key& key() const override { return k_; }
  const condition::name& name() const override { return name_; }
  std::map<std::string, ValueSet> toMap() const override {
    if (!k_.IsValid()) return {};
    return {{k_.String(), NewValueSet({Value::Str(value_)})}};
  }

 private:
  condition::name name_;
  // Declared before lookup_, whose initializer reads it.
  Key k_;
  KeyLookup lookup_;
  std::string value_;
};

}  // namespace

Result<FunctionPtr> newNullFunc(const Key& key, const ValueSet& values) {
  VORERERO_TRY(Value v, oneBoolean(values, "Null"));
  // Both dereferences rely on oneBoolean, which lets through only a boolean or a string that
  // parseBoolText accepts. Null reduces either form to a bool, so "T" and true give the same
  // condition.
  bool b = v.GetType() == Kind::kBool ? *v.GetBool() : *parseBoolText(v.String());
  return std::make_shared<const nullFunc>(key, b);
}

Result<FunctionPtr> newBooleanFunc(const Key& key, const ValueSet& values) {
  // The key is checked before the values, so a wrong key is reported even when the value is bad
  // too.
  if (key.String() != "aws:SecureTransport") {
    return Unexpected(errors::Errorf("only {} key is allowed for {} condition", "aws:SecureTransport", "Bool"));
  }
  VORERERO_TRY(Value v, oneBoolean(values, "boolean"));
  // String() renders the JSON boolean true as "true", so it behaves like the quoted form.
  return std::make_shared<const booleanFunc>(key, v.String());
}

}  // namespace vorerero::policy::condition
