// A tarnel-node program started by a test, for what only a process shows:
// a node that is alive but stopped (SIGSTOP) keeps its connections open and
// answers nothing.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "pkg/base/error.h"

namespace tarnel::node::testing {

class NodeProcess {
 public:
  // Starts `binary` on a free loopback port over a directory of its own and
  // waits until it serves.
  static vorerero::Result<std::unique_ptr<NodeProcess>> Start(const std::string& binary);
  // Continues and ends the process if it still runs; removes its directory.
  ~NodeProcess();
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  const std::string& Address() const { return address_; }
  void Pause();   // SIGSTOP, and waits until every thread has stopped
  void Resume();  // SIGCONT
  // SIGTERM, then the exit status as waitpid reports it.
  vorerero::Result<int> Terminate();

 private:
  NodeProcess() = default;
  std::string dir_;
  std::string address_;
  pid_t pid_ = 0;
};

}  // namespace tarnel::node::testing
