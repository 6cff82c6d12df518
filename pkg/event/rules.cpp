/*
 * Keeps target sets by pattern in Rules, and Rules by event name in RulesMap. Matching picks the
 * rules of one event name and joins the sets of the patterns that fit the object name.
 */
#include "pkg/event/rules.h"

#include "pkg/wildcard/match.h"

namespace vorerero::event {

void Rules::Add(const std::string& pattern, const TargetID& id) {
  // The lookup creates an empty set for a new pattern, so first and later targets take the same
  // path.
  rules_[pattern] = NewTargetIDSet({id}).Union(rules_[pattern]);
}

TargetIDSet Rules::Match(const std::string& objectName) const {
  TargetIDSet out;
  for (const auto& [pattern, set] : rules_) {
    if (wildcard::MatchSimple(pattern, objectName)) out = out.Union(set);
  }
  return out;
}

Rules Rules::Union(const Rules& other) const {
  Rules out = Clone();
  for (const auto& [pattern, set] : other.rules_) out.rules_[pattern] = out.rules_[pattern].Union(set);
  return out;
}

Rules Rules::Difference(const Rules& other) const {
  Rules out;
  for (const auto& [pattern, set] : rules_) {
    auto it = other.rules_.find(pattern);
    TargetIDSet rest = it == other.rules_.end() ? set : set.Difference(it->second);
    // A pattern left without targets is dropped, so that RulesMap::Remove can tell when nothing
    // remains.
    if (!rest.empty()) out.rules_[pattern] = std::move(rest);
  }
  return out;
}

void RulesMap::add(const std::vector<Name>& eventNames, const std::string& pattern, const TargetID& id) {
  Rules rules;
  rules.Add(pattern, id);
  for (Name n : eventNames) {
    // Only expanded names become keys, so Match needs a single lookup by the concrete event.
    for (Name expanded : Expand(n)) map_[expanded] = map_[expanded].Union(rules);
  }
}

void RulesMap::Add(const RulesMap& other) {
  for (const auto& [name, rules] : other.map_) map_[name] = rules.Union(map_[name]);
}

void RulesMap::Remove(const RulesMap& other) {
  for (auto it = map_.begin(); it != map_.end();) {
    auto o = other.map_.find(it->first);
    Rules rest = o == other.map_.end() ? it->second : it->second.Difference(o->second);
    if (rest.empty()) {
      // erase returns the next entry, so only the other branch advances.
      it = map_.erase(it);
    } else {
      it->second = std::move(rest);
      ++it;
    }
  }
}

TargetIDSet RulesMap::Match(Name eventName, const std::string& objectName) const {
  auto it = map_.find(eventName);
  return it == map_.end() ? TargetIDSet() : it->second.Match(objectName);
}

}  // namespace vorerero::event
