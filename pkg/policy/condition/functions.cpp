/*
 * Evaluates a condition block, reads it from JSON and writes it back. Reading turns each pair of
 * operator and key into one Function made by that operator's constructor, so the block is held as
 * a flat list; writing groups the list by operator name again. Encode and Decode put the same two
 * steps on top of raw JSON text.
 */
#include <fmt/format.h>

#include <algorithm>

#include "pkg/policy/condition/operators.h"

namespace vorerero::policy::condition {

bool Functions::Evaluate(const ConditionValues& values, bool unknownHolds) const {
  for (const FunctionPtr& f : fns_) {
    Outcome o = f->evaluate(values);
    // The operators are joined by AND, so the first one that does not hold settles the answer and
    // later ones are not asked.
    if (o == Outcome::kFalse || (o == Outcome::kUnknown && !unknownHolds)) return false;
  }
  return true;
}

KeySet Functions::Keys() const {
  KeySet keys;
  for (const FunctionPtr& f : fns_) keys.Add(f->key());
  return keys;
}

Result<Json> Functions::MarshalJSON() const {
  std::map<std::string, std::map<std::string, ValueSet>> byName;
  for (const FunctionPtr& f : fns_) {
    auto& keys = byName[f->name().String()];
    // Looking up byName above creates the entry even when toMap() is empty, so an operator on an
    // unsupported key still appears, as null.
    for (auto& [k, v] : f->toMap()) keys[k] = std::move(v);
  }
  Json out = Json::object();
  for (const auto& [n, keys] : byName) {
    if (keys.empty()) {
      out[n] = nullptr;
      continue;
    }
    Json block = Json::object();
    for (const auto& [k, set] : keys) {
      VORERERO_TRY(Json j, set.MarshalJSON());
      block[k] = std::move(j);
    }
    out[n] = std::move(block);
  }
  return out;
}

Error Functions::UnmarshalJSON(const Json& j) {
  if (j.is_null() || (j.is_object() && j.empty())) return errors::New("condition must not be empty");
  if (!j.is_object()) return errors::Errorf("condition block must be an object, not {}", j.type_name());
  // Collected aside so that an error halfway leaves fns_ as it was.
  std::vector<FunctionPtr> out;
  for (const auto& [n, keys] : j.items()) {
    // Checked before the keys are visited, so an unknown operator is refused even when its object
    // is empty.
    if (auto parsed = parseName(n); !parsed) return parsed.error();
    if (!keys.is_object()) return errors::Errorf("condition {} must hold an object, not {}", n, keys.type_name());
    for (const auto& [k, vals] : keys.items()) {
      VORERERO_TRY(Key key, parseKey(k));
      ValueSet set;
      VORERERO_RETURN_IF_ERROR(set.UnmarshalJSON(vals));
      TableConstructor make = operatorConstructor(n);
      if (make == nullptr) return errors::Errorf("condition {} is not handled", n);
      VORERERO_TRY(FunctionPtr f, make(key, set));
      out.push_back(std::move(f));
    }
  }
  fns_ = std::move(out);
  return {};
}

std::string Functions::String() const {
  std::vector<std::string> texts;
  for (const FunctionPtr& f : fns_) texts.push_back(f->String());
  std::sort(texts.begin(), texts.end());
  return fmt::format("[{}]", fmt::join(texts, " "));
}

Result<std::string> Functions::Encode() const {
  VORERERO_TRY(Json j, MarshalJSON());
  return j.dump();
}

Error Functions::Decode(std::string_view bytes) {
  Json j = Json::parse(bytes, nullptr, false);
  if (j.is_discarded()) return errors::New("condition block is not valid JSON");
  return UnmarshalJSON(j);
}

}  // namespace vorerero::policy::condition
