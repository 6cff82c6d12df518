// Loopback helpers for test servers started as child processes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace s3client::testing {

// A port on 127.0.0.1 for a server about to start: below the kernel's
// ephemeral range, so no bind(0) or outgoing connection takes it meanwhile,
// and reserved for an hour against every other test of this user
// (scripts/free_port.py shares the reservations).
int FreeLoopbackPort();
// True when something accepts connections on 127.0.0.1:port.
bool LoopbackAnswers(int port);
// Starts a program found on the PATH with its standard streams on
// /dev/null; -1 when it cannot be started.
pid_t SpawnQuiet(std::vector<std::string> args);

}  // namespace s3client::testing
