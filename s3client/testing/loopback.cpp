#include "s3client/testing/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

extern char** environ;

namespace s3client::testing {

namespace {
sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// The kernel's choice: for a machine with no room below its ephemeral range.
int kernelChosenPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// An exclusive file per port, as scripts/free_port.py makes it; an expired
// lease is taken over.
bool reserve(const std::filesystem::path& dir, int port) {
  constexpr auto kLease = std::chrono::hours(1);
  const std::filesystem::path path = dir / std::to_string(port);
  for (int i = 0; i < 2; ++i) {
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::error_code ec;
    auto written = std::filesystem::last_write_time(path, ec);
    if (ec) continue;  // gone meanwhile: try again
    if (std::filesystem::file_time_type::clock::now() - written < kLease) return false;
    std::filesystem::remove(path, ec);
  }
  return false;
}
}  // namespace

int FreeLoopbackPort() {
  constexpr int kLowest = 20000;
  int first = 0;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> first;
  if (first - kLowest < 1000) return kernelChosenPort();
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path dir =
      std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / ("vorerero-ports-" + std::to_string(::getuid()));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(kLowest, first - 1);
  for (int i = 0; i < 1000; ++i) {
    const int port = pick(random);
    // A reserved port that is in use stays reserved: nobody else tries it.
    if (reserve(dir, port) && bindable(port)) return port;
  }
  return kernelChosenPort();
}

bool LoopbackAnswers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

pid_t SpawnQuiet(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::string WaitUntilAnswering(pid_t& pid, int port, std::string_view name, std::string_view exitHint) {
  constexpr auto kLimit = std::chrono::seconds(120);
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (!LoopbackAnswers(port)) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      std::string err = std::string(name) + " exited at start";
      if (!exitHint.empty()) err += " " + std::string(exitHint);
      return err;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return std::string(name) + " did not answer within " + std::to_string(kLimit.count()) + " s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

void StopChild(pid_t& pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  pid = -1;
}

}  // namespace s3client::testing
