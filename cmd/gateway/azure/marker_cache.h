// azureMarkerCache: the Blob service's continuation markers of past
// listing pages, by the listing (bucket, prefix, delimiter) and the last
// name of the page that carried each, so that an S3 marker resumes from
// the nearest page at or before it. A marker one listing recorded never
// resumes a listing of another prefix or delimiter, whose pages it could
// skip names of. Bounded: the oldest entry leaves first.
//
// Thread safety: every operation takes the cache's lock and makes no call
// while holding it.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <string>

namespace vorerero::cmd::azure {

// The listing a marker belongs to.
struct ListingScope {
  std::string Bucket;
  std::string Prefix;
  std::string Delimiter;
};

class azureMarkerCache {
 public:
  explicit azureMarkerCache(size_t capacity = 4096) : capacity_(capacity) {}

  // Records marker after lastName; a marker already recorded for the
  // scope is kept as it is.
  void insert(const ListingScope& scope, const std::string& lastName, const std::string& marker);
  void erase(const ListingScope& scope, const std::string& marker);
  // The marker of the entry with the greatest last name L, 0 < L <= s3Marker
  // (the latest recorded among equals); "" when none, always for "".
  std::string getNearestMarker(const ListingScope& scope, const std::string& s3Marker) const;
  size_t size() const;

 private:
  using byValue = std::multimap<std::string, std::string>;  // scope + last name -> marker key
  struct entry {
    byValue::iterator value;
    std::list<std::string>::iterator age;
  };
  void eraseLocked(std::map<std::string, entry>::iterator it);

  const size_t capacity_;
  mutable std::mutex mx_;  // guards the three below
  byValue values_;
  std::map<std::string, entry> markers_;  // scope + marker -> its entry
  std::list<std::string> ages_;           // marker keys, oldest first
};

}  // namespace vorerero::cmd::azure
