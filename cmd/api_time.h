// The time formats of S3 replies and headers.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vorerero::cmd {

// UTC with exactly three digits of milliseconds, cut rather than rounded:
// "2021-03-04T05:06:07.089Z" (listings, copy replies).
std::string ISO8601Millis(std::chrono::system_clock::time_point t);

// HTTP's fixed-length date in UTC: "Thu, 04 Mar 2021 05:06:07 GMT".
std::string HTTPDate(std::chrono::system_clock::time_point t);

// Reads exactly the form HTTPDate writes (the zone must be "GMT"); nothing
// for any other text.
std::optional<std::chrono::system_clock::time_point> parseHTTPDate(std::string_view s);

}  // namespace vorerero::cmd
