// Loopback helpers for test servers started as child processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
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
// Waits up to 120 s for the child pid, started to listen on 127.0.0.1:port,
// to accept a connection: "" once it does, else what went wrong, named
// after name ("<name> exited at start", with exitHint after it when given;
// "<name> did not answer within 120 s"). A child that exited is reaped and
// pid set to -1. The bound is wide: an interpreter importing its modules on
// a loaded machine takes tens of seconds, and only a child that never
// answers should fail its suite.
std::string WaitUntilAnswering(pid_t& pid, int port, std::string_view name, std::string_view exitHint = "");
// Ends the child pid: SIGTERM, up to grace for it to exit, then SIGKILL;
// reaps it and sets pid to -1. Nothing when pid is not positive.
void StopChild(pid_t& pid, std::chrono::milliseconds grace);

}  // namespace s3client::testing
