/*
 * Keeps action texts in an ordered set that can be searched by exact text or by pattern, and
 * converts it to and from JSON. Reading goes through readTextSet, then the caller's check, and
 * only then replaces the members.
 */
#include "pkg/policy/action_set.h"

#include <fmt/format.h>

#include "pkg/wildcard/match.h"

namespace vorerero::policy {

// The members are the patterns and action is the plain text, tried one by one; an empty set
// matches nothing.
bool ActionSet::Match(std::string_view action) const {
  for (const std::string& a : actions_) {
    if (wildcard::Match(a, action)) return true;
  }
  return false;
}

// Compares texts, not what patterns cover: {"a*"} and {"ab"} have nothing in common.
ActionSet ActionSet::Intersection(const ActionSet& other) const {
  ActionSet out;
  for (const std::string& a : actions_) {
    if (other.Contains(a)) out.Add(a);
  }
  return out;
}

std::string ActionSet::String() const { return fmt::format("[{}]", fmt::join(actions_, " ")); }

// Writes an array even for one member, and refuses the empty set just as reading does.
Result<Json> ActionSet::MarshalJSON() const {
  if (actions_.empty()) return Unexpected(errors::New("empty action set"));
  return Json(ToSlice());
}

Error ActionSet::UnmarshalJSON(const Json& j, const std::function<Error(const std::string&)>& check) {
  VORERERO_TRY(std::set<std::string> texts, readTextSet(j));
  if (texts.empty()) return errors::New("empty action set");
  if (check) {
    for (const std::string& t : texts) VORERERO_RETURN_IF_ERROR(check(t));
  }
  // Reached only when each member has passed, so a refused document leaves the old set in place.
  actions_ = {texts.begin(), texts.end()};
  return {};
}

Result<std::set<std::string>> readTextSet(const Json& j) {
  std::set<std::string> out;
  if (j.is_string()) {
    out.insert(j.get<std::string>());
    return out;
  }
  // null yields an empty set, which UnmarshalJSON then refuses.
  if (j.is_null()) return out;
  if (!j.is_array())
    return Unexpected(errors::Errorf("expected a string or an array of strings, not {}", j.type_name()));
  for (const Json& e : j) {
    if (!e.is_string()) return Unexpected(errors::Errorf("expected a string in the array, not {}", e.type_name()));
    out.insert(e.get<std::string>());
  }
  return out;
}

}  // namespace vorerero::policy
