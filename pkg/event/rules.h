// Which targets hear of an event: key-name patterns to target sets, per
// event name. No lock; only Add, add and Remove change their receiver.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pkg/event/name.h"
#include "pkg/event/target_id_set.h"

namespace vorerero::event {

class Rules {
 public:
  // The pattern's set gains id.
  void Add(const std::string& pattern, const TargetID& id);
  // The union of the sets of every pattern objectName matches (MatchSimple).
  TargetIDSet Match(const std::string& objectName) const;
  Rules Clone() const { return *this; }
  Rules Union(const Rules& other) const;
  // Per pattern, the members that other lacks under the same pattern;
  // patterns left empty are dropped.
  Rules Difference(const Rules& other) const;

  bool empty() const { return rules_.empty(); }
  const std::map<std::string, TargetIDSet>& patterns() const { return rules_; }
  friend bool operator==(const Rules&, const Rules&) = default;

 private:
  std::map<std::string, TargetIDSet> rules_;
};

class RulesMap {
 public:
  // Every given name, and each name it expands to, gains pattern -> id.
  void add(const std::vector<Name>& eventNames, const std::string& pattern, const TargetID& id);
  // Merges other in.
  void Add(const RulesMap& other);
  // Takes other's rules out; names left without rules are deleted.
  void Remove(const RulesMap& other);
  RulesMap Clone() const { return *this; }
  TargetIDSet Match(Name eventName, const std::string& objectName) const;

  const std::map<Name, Rules>& names() const { return map_; }
  friend bool operator==(const RulesMap&, const RulesMap&) = default;

 private:
  std::map<Name, Rules> map_;
};

}  // namespace vorerero::event
