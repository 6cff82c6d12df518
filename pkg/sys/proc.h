// The process's own counters from /proc.
#pragma once

#include <chrono>
#include <cstdint>

#include "pkg/base/error.h"

namespace vorerero::sys {

// CPU time (user + system) the process has used, from /proc/self/stat.
Result<std::chrono::nanoseconds> ProcessCPUTime();
// Resident memory of the process in bytes, from /proc/self/statm.
Result<uint64_t> ProcessResidentBytes();

}  // namespace vorerero::sys
