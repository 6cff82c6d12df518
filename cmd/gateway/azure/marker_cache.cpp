/*
 * Keeps three linked indexes of recorded listing pages: an ordered map by scope and last name for
 * lookups, a map by scope and marker for duplicates and removal, and a list by age for eviction.
 * An insertion writes all three under the lock, and eraseLocked takes an entry out of all three
 * through the iterators stored with it. A lookup steps back from the upper bound, which works
 * because the keys of one scope share the same leading text.
 */
#include "cmd/gateway/azure/marker_cache.h"

#include <iterator>

namespace vorerero::cmd::azure {

namespace {

// Length-prefixed parts: no name can make one scope's text a prefix of
// another's.
std::string scopeText(const ListingScope& s) {
  // Bucket "b" with no prefix or delimiter gives "1:b0:0:|".
  return std::to_string(s.Bucket.size()) + ":" + s.Bucket + std::to_string(s.Prefix.size()) + ":" + s.Prefix +
         std::to_string(s.Delimiter.size()) + ":" + s.Delimiter + "|";
}

}  // namespace

void azureMarkerCache::insert(const ListingScope& scope, const std::string& lastName, const std::string& marker) {
  const std::string prefix = scopeText(scope);
  std::string key = prefix + marker;
  std::lock_guard lock(mx_);
  if (markers_.contains(key)) return;
  // A multimap places an equal key after those already there, so the step back in getNearestMarker
  // meets the latest one first.
  auto value = values_.emplace(prefix + lastName, key);
  ages_.push_back(key);
  markers_.emplace(std::move(key), entry{.value = value, .age = std::prev(ages_.end())});
  while (markers_.size() > capacity_) eraseLocked(markers_.find(ages_.front()));
}

void azureMarkerCache::erase(const ListingScope& scope, const std::string& marker) {
  std::lock_guard lock(mx_);
  auto it = markers_.find(scopeText(scope) + marker);
  if (it != markers_.end()) eraseLocked(it);
}

// The caller holds mx_. The markers_ node goes last because it owns the two iterators used before
// it.
void azureMarkerCache::eraseLocked(std::map<std::string, entry>::iterator it) {
  values_.erase(it->second.value);
  ages_.erase(it->second.age);
  markers_.erase(it);
}

std::string azureMarkerCache::getNearestMarker(const ListingScope& scope, const std::string& s3Marker) const {
  if (s3Marker.empty()) return {};
  const std::string prefix = scopeText(scope);
  std::lock_guard lock(mx_);
  // With last names "c" and "f" recorded, "d" lands on "f" and the step back gives "c"; "f" itself
  // lands past "f" and gives "f".
  auto it = values_.upper_bound(prefix + s3Marker);
  if (it == values_.begin()) return {};
  --it;
  // The step back may reach another scope's entry, which the prefix test refuses. The size test
  // refuses an entry with an empty last name.
  if (it->first.size() <= prefix.size() || !it->first.starts_with(prefix)) return {};
  return it->second.substr(prefix.size());
}

size_t azureMarkerCache::size() const {
  std::lock_guard lock(mx_);
  return markers_.size();
}

}  // namespace vorerero::cmd::azure
