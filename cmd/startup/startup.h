// The process: the command line, the start-up sequence step by step, the
// HTTP server task and the signal loop that ends the process.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/duration.h"

namespace vorerero::startup {

// Runs the process; returns its exit status (the signal loop and failing
// steps end the process themselves).
int Main(const std::vector<std::string>& argv);

// VORERERO_SYNCJOB_TIMEOUT's form: an optional sign, then numbers (with a
// fraction) each followed by ns, us, µs, ms, s, m or h.
inline std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s) { return ParseDuration(s); }

}  // namespace vorerero::startup
