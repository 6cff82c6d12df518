/*
 * Turns the members of a JSON params object into typed fields, one overload per field type. Each
 * overload asks member() for the value, returns at once when there is none, checks the type and
 * only then writes. A wrong type goes to fail(), which keeps the first failure for Failure().
 * Decoding carries on after that, so a record may be partly filled and must not be used until
 * Failure() is found empty.
 */
#include "cmd/webrpc/params.h"

#include "pkg/base/ascii.h"

namespace vorerero::cmd::webrpc {

namespace {

const char* kindOf(const nlohmann::json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  // Null lands here too; member() filters null members, so that happens only for a null inside a
  // list or map.
  return "object";
}

}  // namespace

const nlohmann::json* ParamReader::member(std::string_view key) const {
  const nlohmann::json* found = nullptr;
  // An exact key ends the search even when its value is null: for "name", {"name": null, "Name":
  // "x"} counts as absent.
  if (auto it = params_.find(key); it != params_.end()) {
    found = &*it;
  } else {
    for (auto it2 = params_.begin(); it2 != params_.end(); ++it2) {
      if (ascii::EqualFold(it2.key(), key)) {
        found = &it2.value();
        break;
      }
    }
  }
  return found && !found->is_null() ? found : nullptr;
}

void ParamReader::fail(std::string_view key, const nlohmann::json& value, std::string_view want) {
  if (failure_) return;
  failure_ = errors::Errorf("json: cannot unmarshal {} into field \"{}\" of type {}", kindOf(value), key, want);
}

void ParamReader::Field(std::string_view key, std::string& out) {
  const nlohmann::json* v = member(key);
  if (!v) return;
  if (!v->is_string()) return fail(key, *v, "string");
  out = v->get<std::string>();
}

void ParamReader::Field(std::string_view key, bool& out) {
  const nlohmann::json* v = member(key);
  if (!v) return;
  if (!v->is_boolean()) return fail(key, *v, "bool");
  out = v->get<bool>();
}

void ParamReader::Field(std::string_view key, int64_t& out) {
  const nlohmann::json* v = member(key);
  if (!v) return;
  // A float, or an unsigned value past the signed range, does not fit.
  if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX)) {
    // 9223372036854775807 gets here, one more does not, and neither does 5.0, which is stored as a
    // float.
    out = v->get<int64_t>();
    return;
  }
  fail(key, *v, "int64");
}

void ParamReader::Field(std::string_view key, std::map<std::string, std::string>& out) {
  const nlohmann::json* v = member(key);
  if (!v) return;
  if (!v->is_object()) return fail(key, *v, "map[string]string");
  // Filled aside, so that a bad value halfway leaves out untouched; success replaces the old map
  // and does not merge.
  std::map<std::string, std::string> decoded;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it.value().is_string()) return fail(key, it.value(), "map[string]string");
    decoded[it.key()] = it.value().get<std::string>();
  }
  out = std::move(decoded);
}

// Being no template, this overload wins over the std::vector<T> one, which would need a Fields()
// on the element. A null item is a failure here, while a list of records accepts it.
void ParamReader::Field(std::string_view key, std::vector<std::string>& out) {
  const nlohmann::json* v = member(key);
  if (!v) return;
  if (!v->is_array()) return fail(key, *v, "[]string");
  std::vector<std::string> decoded;
  for (const auto& item : *v) {
    if (!item.is_string()) return fail(key, item, "string");
    decoded.push_back(item.get<std::string>());
  }
  out = std::move(decoded);
}

void ParamReader::Field(std::string_view key, policy::condition::ConditionValues& out) {
  const nlohmann::json* v = member(key);
  if (!v) return;
  if (!v->is_object()) return fail(key, *v, "map[string][]string");
  policy::condition::ConditionValues decoded;
  for (auto it = v->begin(); it != v->end(); ++it) {
    // The key is entered before its value is looked at, so {"prefix": null} gives "prefix" with an
    // empty list.
    std::vector<std::string>& values = decoded[it.key()];
    if (it.value().is_null()) continue;
    if (!it.value().is_array()) return fail(key, it.value(), "[]string");
    for (const auto& item : it.value()) {
      if (!item.is_string()) return fail(key, item, "string");
      values.push_back(item.get<std::string>());
    }
  }
  out = std::move(decoded);
}

}  // namespace vorerero::cmd::webrpc
