// Times written in UTC. fmt's chrono formatting of a system_clock time
// prints the local zone's fields, so a "...Z" built on it is off by the
// zone's offset; these take the fields from the value itself and never read
// the local zone.
#pragma once

#include <chrono>
#include <string>

namespace vorerero {

// "2006-01-02T15:04:05": t's UTC date and time of day, the year in four
// digits, the fraction of a second dropped (rounded down). No zone marker.
std::string UTCDateTime(std::chrono::system_clock::time_point t);

// RFC 3339 in UTC: UTCDateTime(t) followed by "Z". With withFraction, a
// fraction that is not zero follows the seconds in up to nine digits,
// trailing zeros dropped ("2006-01-02T15:04:05.25Z").
std::string RFC3339UTC(std::chrono::system_clock::time_point t, bool withFraction = false);

}  // namespace vorerero
