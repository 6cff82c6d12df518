// The time form of S3 listings and copy replies; HTTP's date form is the
// core kit's (pkg/base/http_text.h).
#pragma once

#include <chrono>
#include <string>

namespace vorerero::cmd {

// UTC with exactly three digits of milliseconds, cut rather than rounded:
// "2021-03-04T05:06:07.089Z" (listings, copy replies).
std::string ISO8601Millis(std::chrono::system_clock::time_point t);

}  // namespace vorerero::cmd
