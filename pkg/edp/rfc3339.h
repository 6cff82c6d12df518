// The points in time of a policy document: RFC 3339 text read with its
// offset and written back with it, over the whole range of the text form
// (years 0000 to 9999), which the process clock cannot hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorerero::edp {

struct DocumentTime {
  int64_t UnixSeconds = kZeroUnixSeconds;  // the instant, UTC
  uint32_t Nanos = 0;
  int32_t OffsetSeconds = 0;  // the offset it was written with (0: "Z")

  // 0001-01-01T00:00:00Z, the time of a missing key.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;
  bool IsZero() const { return UnixSeconds == kZeroUnixSeconds && Nanos == 0; }
  friend bool operator==(const DocumentTime&, const DocumentTime&) = default;
};

// "2006-01-02T15:04:05.999999999+07:00" or with "Z"; lower-case "t" and
// "z" are accepted as RFC 3339 allows. nullopt for anything else.
std::optional<DocumentTime> ParseRFC3339(std::string_view text);
// The text form with the offset it was read with and the fraction only as
// far as it is not zero.
std::string FormatRFC3339(const DocumentTime& t);
// As a TIMESTAMP column takes it, in UTC with microseconds (the column's
// precision): "2006-01-02 15:04:05.999999".
std::string FormatSQLTimestamp(const DocumentTime& t);

}  // namespace vorerero::edp
