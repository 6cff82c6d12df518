// The process-wide HTTP trace file, closed once at shutdown.
#pragma once

#include <cstdio>
#include <string>

namespace vorerero::cmd {

// Hands the open trace file (and its name) to the process; it is owned from
// then on. REQUIRES: called during start-up.
void setHTTPTraceFile(std::FILE* f, std::string name);

// Closes the trace file when one is open, logs the close result with the
// tag "traceFile" and forgets it; otherwise nothing.
void stopHTTPTrace();

}  // namespace vorerero::cmd
