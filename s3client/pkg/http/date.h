// The HTTP date form (IMF-fixdate: "Mon, 02 Jan 2006 15:04:05 GMT").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace s3client::http {

using Time = std::chrono::system_clock::time_point;

// The HTTP date of t in UTC.
std::string FormatHTTPDate(Time t);
// Reads an IMF-fixdate as UTC (the core kit's rules: pkg/base/http_text.h).
vorerero::Result<Time> ParseHTTPDate(std::string_view text);

}  // namespace s3client::http
