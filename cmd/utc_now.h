#pragma once

#include <chrono>

namespace vorerero::cmd {

// The current wall-clock time (system_clock counts UTC).
inline std::chrono::system_clock::time_point UTCNow() { return std::chrono::system_clock::now(); }

}  // namespace vorerero::cmd
