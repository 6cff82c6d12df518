// The process's own counters from /proc.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "pkg/base/error.h"

namespace vorerero::sys {

// CPU time (user + system) the process has used, from /proc/self/stat.
Result<std::chrono::nanoseconds> ProcessCPUTime();
// Resident memory of the process in bytes, from /proc/self/statm.
Result<uint64_t> ProcessResidentBytes();
// Virtual memory of the process in bytes, from /proc/self/statm.
Result<uint64_t> ProcessVirtualBytes();
// The machine's memory in bytes (MemTotal of /proc/meminfo).
Result<uint64_t> MachineMemoryBytes();
// Threads of the process, from /proc/self/stat.
Result<uint64_t> ProcessThreads();
// When the process started, from its start tick in /proc/self/stat and
// the boot time in /proc/stat.
Result<std::chrono::system_clock::time_point> ProcessStartTime();
// Open file descriptors of the process and their limit.
Result<uint64_t> ProcessOpenFDs();
Result<uint64_t> ProcessMaxFDs();
// The process's open network connections: the entries of
// /proc/self/net/{tcp,tcp6,udp,udp6} whose socket inode one of the
// process's descriptors holds (the tables list the whole namespace).
Result<uint64_t> ProcessConnections(std::string_view procRoot = "/proc/self");

}  // namespace vorerero::sys
