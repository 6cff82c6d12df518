/*
 * Supplies the blank and state checks, the strictly rising creation times and the cycle-breaking
 * record copies used for the configuration records.
 */
#include "pkg/conf/internal.h"

#include "pkg/conf/upstream_region.h"
#include "pkg/conf/virtual_region.h"

namespace vorerero::conf::detail {

bool isBlank(std::string_view s) { return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos; }

bool isRecordState(std::string_view s) {
  return s.empty() || s == kStateEmbryonic || s == kStateActive || s == kStateRetired;
}

Time now() { return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()); }

Time TimeSource::Next() {
  Time t = now();
  // Covers a clock that stands still or steps back: with last_ at 10 µs and a reading of 10 or 7,
  // the result is 11.
  if (t <= last_) t = last_ + std::chrono::microseconds(1);
  last_ = t;
  return t;
}

std::shared_ptr<UpstreamRegion> backReference(const UpstreamRegion& region) {
  auto copy = std::make_shared<UpstreamRegion>(region);
  // Clears the copy's list; region keeps its own.
  copy->VirtualRegions.clear();
  return copy;
}

std::shared_ptr<VirtualRegion> backReference(const VirtualRegion& region) {
  auto copy = std::make_shared<VirtualRegion>(region);
  copy->UpstreamRegions.clear();
  return copy;
}

}  // namespace vorerero::conf::detail
