// A set of action texts: exact names in bucket policies, wildcard patterns
// in identity policies.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "pkg/policy/common.h"

namespace vorerero::policy {

class ActionSet {
 public:
  ActionSet() = default;
  ActionSet(std::initializer_list<std::string> actions) : actions_(actions) {}

  void Add(std::string action) { actions_.insert(std::move(action)); }
  bool Contains(std::string_view action) const { return actions_.find(action) != actions_.end(); }
  // Some member, as a wildcard pattern, matches action.
  bool Match(std::string_view action) const;
  ActionSet Intersection(const ActionSet& other) const;
  bool IsEmpty() const { return actions_.empty(); }
  const std::set<std::string, std::less<>>& members() const { return actions_; }
  std::vector<std::string> ToSlice() const { return {actions_.begin(), actions_.end()}; }
  // "[a b]", sorted.
  std::string String() const;
  Result<Json> MarshalJSON() const;
  // One string or an array of strings, at least one; check, when given,
  // refuses a member (members are checked in byte order).
  Error UnmarshalJSON(const Json& j, const std::function<Error(const std::string&)>& check = {});

  friend bool operator==(const ActionSet&, const ActionSet&) = default;

 private:
  std::set<std::string, std::less<>> actions_;
};

// The texts of a JSON string or array of strings (identical texts merge).
Result<std::set<std::string>> readTextSet(const Json& j);

}  // namespace vorerero::policy
