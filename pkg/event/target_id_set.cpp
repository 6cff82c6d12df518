/*
 * Builds each result as a fresh std::set and wraps it, so neither operand changes. TargetID's
 * order, by ID and then by Name, fixes the order of the printed text.
 */
#include "pkg/event/target_id_set.h"

#include <algorithm>
#include <iterator>

namespace vorerero::event {

TargetIDSet NewTargetIDSet(std::initializer_list<TargetID> ids) { return TargetIDSet(std::set<TargetID>(ids)); }

std::string TargetIDSet::String() const {
  std::string out = "[";
  for (auto it = ids_.begin(); it != ids_.end(); ++it) {
    if (it != ids_.begin()) out += ' ';
    out += it->String();
  }
  return out + "]";
}

TargetIDSet TargetIDSet::Union(const TargetIDSet& other) const {
  std::set<TargetID> out = ids_;
  out.insert(other.ids_.begin(), other.ids_.end());
  return TargetIDSet(std::move(out));
}

TargetIDSet TargetIDSet::Difference(const TargetIDSet& other) const {
  std::set<TargetID> out;
  // std::set_difference needs both inputs sorted alike, which std::set guarantees.
  std::set_difference(ids_.begin(), ids_.end(), other.ids_.begin(), other.ids_.end(), std::inserter(out, out.end()));
  return TargetIDSet(std::move(out));
}

}  // namespace vorerero::event
