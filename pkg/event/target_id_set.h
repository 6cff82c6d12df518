// Sets of target IDs. No lock: operations other than construction return
// new sets and leave their inputs unchanged.
#pragma once

#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "pkg/event/target_id.h"

namespace vorerero::event {

class TargetIDSet {
 public:
  TargetIDSet() = default;
  explicit TargetIDSet(std::set<TargetID> ids) : ids_(std::move(ids)) {}

  std::vector<TargetID> ToSlice() const { return {ids_.begin(), ids_.end()}; }
  // "[a:b c:d]".
  std::string String() const;
  TargetIDSet Clone() const { return *this; }
  TargetIDSet Union(const TargetIDSet& other) const;
  TargetIDSet Difference(const TargetIDSet& other) const;

  bool empty() const { return ids_.empty(); }
  size_t size() const { return ids_.size(); }
  bool contains(const TargetID& id) const { return ids_.contains(id); }
  friend bool operator==(const TargetIDSet&, const TargetIDSet&) = default;

 private:
  std::set<TargetID> ids_;
};

TargetIDSet NewTargetIDSet(std::initializer_list<TargetID> ids);

}  // namespace vorerero::event
