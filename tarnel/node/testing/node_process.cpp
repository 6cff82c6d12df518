/*
 * Runs a node binary as a child process and steers it with signals. Start sends the child's
 * standard output to a file in a scratch directory and polls that file for the address being
 * served. The other methods act through pid_, which is set to 0 after a failed spawn and after
 * Terminate, so that the destructor then signals nothing.
 */
#include "tarnel/node/testing/node_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace tarnel::node::testing {

vorerero::Result<std::unique_ptr<NodeProcess>> NodeProcess::Start(const std::string& binary) {
  std::unique_ptr<NodeProcess> p(new NodeProcess);
  std::string tmpl = "/tmp/tarnel-node-bin.XXXXXX";
  if (!mkdtemp(tmpl.data())) return vorerero::Unexpected(vorerero::errors::New("mkdtemp failed"));
  p->dir_ = tmpl;
  const std::string log = p->dir_ + "/out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args{binary, "--dir", p->dir_ + "/data", "--listen", "127.0.0.1:0"};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must be complete by now and outlive the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&p->pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // A failed spawn leaves the pid unspecified, and the destructor must not signal a stray
    // process.
    p->pid_ = 0;
    return vorerero::Unexpected(vorerero::errors::Errorf("cannot start {}: {}", binary, rc));
  }
  // "tarnel-node: serving 127.0.0.1:<port> from <dir>", bounded: a node that
  // never serves fails the test rather than hanging it.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The log is reopened each round. While it holds fewer than three words, address_ stays empty
  // and the loop goes on; at the limit, dropping p kills the child.
  while (p->address_.empty()) {
    if (std::chrono::steady_clock::now() > limit)
      return vorerero::Unexpected(vorerero::errors::New("node never served"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::ifstream in(log);
    std::string word;
    in >> word >> word >> p->address_;
  }
  return p;
}

NodeProcess::~NodeProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGCONT);
    kill(pid_, SIGKILL);
    // Reaps the child, so that no zombie remains and the process is gone before its directory is.
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

void NodeProcess::Pause() {
  kill(pid_, SIGSTOP);
  // The stop takes effect as each thread next runs: a call sent before
  // then could still be answered. The parent learns when all have stopped.
  int status = 0;
  while (waitpid(pid_, &status, WUNTRACED) < 0 && errno == EINTR) {
  }
}

// Not to be called after Terminate: kill with pid 0 signals the caller's own process group.
void NodeProcess::Resume() { kill(pid_, SIGCONT); }

vorerero::Result<int> NodeProcess::Terminate() {
  // A stopped process keeps SIGTERM pending, so without this a paused node would leave waitpid
  // blocked.
  kill(pid_, SIGCONT);
  kill(pid_, SIGTERM);
  int status = 0;
  const pid_t got = waitpid(pid_, &status, 0);
  pid_ = 0;
  if (got < 0) return vorerero::Unexpected(vorerero::errors::New("waitpid failed"));
  return status;
}

}  // namespace tarnel::node::testing
