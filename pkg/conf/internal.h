// Helpers of the package's own files; not part of its interface.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "pkg/conf/types.h"

namespace vorerero::conf::detail {

// True when s is empty once surrounding white space is removed.
bool isBlank(std::string_view s);

// One of "", "embryonic", "active", "retired".
bool isRecordState(std::string_view s);

// The current time at the database's precision (microseconds), so that a
// record filled in here equals the row read back.
Time now();

// Creation times for the records one operation makes: each later than the
// one before, so that rows read back in creation order keep the order in
// which they were made (the shard order of a region's upstream regions).
class TimeSource {
 public:
  Time Next();

 private:
  Time last_{};
};

// A copy of region without its list of virtual regions: the back reference
// from a virtual region to an upstream region that lists it, which would
// otherwise form an ownership cycle.
std::shared_ptr<UpstreamRegion> backReference(const UpstreamRegion& region);
// The same for the virtual region an upstream region lists back.
std::shared_ptr<VirtualRegion> backReference(const VirtualRegion& region);

}  // namespace vorerero::conf::detail
