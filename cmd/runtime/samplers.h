// The process's CPU-load and memory samplers.
#pragma once

namespace vorerero::cmd {

// Starts both samplers (every 5 seconds, for the life of the process);
// later calls do nothing. Called once at process start.
void startSamplers();

}  // namespace vorerero::cmd
