/*
 * Checks condition keys and operator names against fixed tables and renders them as plain text or
 * JSON. Both types accept any text when built, so validity is decided later, by parseKey and
 * parseName on the way in and by MarshalJSON on the way out. Key sets are ordered and free of
 * repeats, which makes their printed form independent of the order of insertion.
 */
#include "pkg/policy/condition/key.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace vorerero::policy::condition {

namespace {

template <size_t N>
bool inTable(const std::array<std::string_view, N>& table, std::string_view s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

}  // namespace

bool Key::IsValid() const { return inTable(SupportedKeys, k_); }

std::string_view Key::Name() const {
  // The result is a view into k_, so it must not outlive the Key or be kept across an assignment
  // to it.
  std::string_view k = k_;
  if (k.starts_with("aws:")) return k.substr(4);
  if (k.starts_with("s3:")) return k.substr(3);
  return k;
}

std::string Key::VarName() const { return "${" + k_ + "}"; }

Result<std::string> Key::MarshalJSON() const {
  if (!IsValid()) return Unexpected(errors::Errorf("unknown key {}", k_));
  // Dumping through the JSON library adds the quotes around the text.
  return nlohmann::json(k_).dump();
}

Result<Key> parseKey(std::string_view text) {
  Key k{std::string(text)};
  if (!k.IsValid()) return Unexpected(errors::Errorf("invalid condition key '{}'", text));
  return k;
}

KeySet KeySet::Difference(const KeySet& other) const {
  KeySet out;
  for (const Key& k : keys_) {
    if (!other.keys_.contains(k)) out.Add(k);
  }
  return out;
}

std::string KeySet::String() const {
  std::vector<std::string> texts;
  for (const Key& k : keys_) texts.push_back(k.String());
  return fmt::format("[{}]", fmt::join(texts, " "));
}

KeySet NewKeySet(std::initializer_list<Key> keys) {
  KeySet s;
  for (const Key& k : keys) s.Add(k);
  return s;
}

bool name::IsValid() const { return inTable(operatorNames, n_); }

Result<std::string> name::MarshalJSON() const {
  if (!IsValid()) return Unexpected(errors::Errorf("invalid name {}", n_));
  return nlohmann::json(n_).dump();
}

Result<name> parseName(std::string_view text) {
  name n{std::string(text)};
  if (!n.IsValid()) return Unexpected(errors::Errorf("invalid condition name '{}'", text));
  return n;
}

}  // namespace vorerero::policy::condition
