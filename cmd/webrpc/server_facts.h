// The figures of the console's server information: memory from the
// allocator and /proc, the platform the process runs on, the toolchain.
#pragma once

#include <cstdint>
#include <string>

namespace vorerero::cmd::webrpc {

// A byte count in decimal units: "9 B", "1.5 kB", "82 MB".
std::string humanBytes(uint64_t n);

// "Used: %s | Allocated: %s | Used-Heap: %s | Allocated-Heap: %s".
std::string memoryText();
// "Host: %s | OS: %s | Arch: %s" (host "" when it cannot be read).
std::string platformText();
// "Version: %s | CPUs: %s".
std::string runtimeText();

}  // namespace vorerero::cmd::webrpc
