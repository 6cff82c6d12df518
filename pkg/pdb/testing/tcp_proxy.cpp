/*
 * Relays loopback connections to an upstream port, using one acceptor thread and one Relay thread
 * per connection, and lets a test stall or cut them. The control methods only set state, under mu_
 * or in a Link's atomic flag, and the relay threads act on it when they next look. Blocked threads
 * are woken in two ways: changed_ reaches those waiting for a state change, stop_fd_ those sitting
 * in poll.
 */
#include "pkg/pdb/testing/tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace vorerero::pdb::testing {

namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE that would end the process.
bool WriteAll(int fd, const char* p, ssize_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, static_cast<size_t>(n), MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= w;
  }
  return true;
}

}  // namespace

// Shared by a connection's Relay thread and DropOnNextSend. links_ holds it weakly, so a finished
// connection can expire and be skipped.
struct TcpProxy::Link {
  int client = -1;
  std::atomic<bool> drop_on_send{false};
};

TcpProxy::TcpProxy(uint16_t upstream_port) : upstream_port_(upstream_port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  // Port 0 lets the kernel choose a free port, which getsockname reads back.
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  if (listen_fd_ < 0 || stop_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listen_fd_, 64) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    std::abort();
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TcpProxy::~TcpProxy() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that no waiter can test it just before the change and then miss the
    // notification.
    stopping_ = true;
  }
  changed_.notify_all();
  // Nothing reads the eventfd, so it stays readable and wakes every poll, not just the first.
  uint64_t one = 1;
  (void)!write(stop_fd_, &one, sizeof one);
  // Only the acceptor adds to threads_, so it must end before they are walked without the lock.
  // The descriptors close last because the threads still poll them.
  acceptor_.join();
  for (auto& t : threads_) t.join();
  close(listen_fd_);
  close(stop_fd_);
}

void TcpProxy::Hold() {
  std::lock_guard lock(mu_);
  hold_ = true;
}

void TcpProxy::Freeze() {
  std::lock_guard lock(mu_);
  hold_ = true;
  frozen_ = true;
}

void TcpProxy::Release() {
  {
    std::lock_guard lock(mu_);
    hold_ = false;
    frozen_ = false;
  }
  changed_.notify_all();
}

void TcpProxy::DropOnNextSend() {
  std::lock_guard lock(mu_);
  for (auto& weak : links_) {
    if (auto link = weak.lock()) link->drop_on_send = true;
  }
}

void TcpProxy::CutAfterSending(std::string text) {
  std::lock_guard lock(mu_);
  cut_after_ = std::move(text);
}

bool TcpProxy::WaitAccepted(int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return accepted_ >= n; });
}

void TcpProxy::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{.fd = listen_fd_, .events = POLLIN}, {.fd = stop_fd_, .events = POLLIN}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto link = std::make_shared<Link>();
    link->client = fd;
    std::lock_guard lock(mu_);
    ++accepted_;
    links_.push_back(link);
    // hold_ is captured at accept time, so a later Hold does not stall this connection.
    threads_.emplace_back([this, link, held = hold_] { Relay(link, held); });
    changed_.notify_all();
  }
}

void TcpProxy::Relay(const std::shared_ptr<Link>& link, bool held) {
  int client = link->client;
  int upstream = -1;
  {
    std::unique_lock lock(mu_);
    // A held connection has no upstream socket yet, so the server sees nothing of it until
    // Release.
    if (held) changed_.wait(lock, [&] { return !hold_ || stopping_; });
    if (stopping_) {
      close(client);
      return;
    }
  }
  upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(upstream_port_);
  if (upstream >= 0 && connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    char buf[16384];
    for (;;) {
      pollfd fds[3] = {
          {.fd = client, .events = POLLIN}, {.fd = upstream, .events = POLLIN}, {.fd = stop_fd_, .events = POLLIN}};
      if (poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[2].revents) break;
      {
        std::unique_lock lock(mu_);
        // Checked between poll and recv: what arrives during a freeze waits in the socket buffers
        // and is relayed after Release.
        changed_.wait(lock, [&] { return !frozen_ || stopping_; });
        if (stopping_) break;
      }
      if (fds[0].revents) {
        // Tested before recv, so the bytes that trigger the drop never reach the server.
        if (link->drop_on_send) break;
        ssize_t n = recv(client, buf, sizeof buf, 0);
        bool cut = false;
        if (n > 0) {
          std::lock_guard lock(mu_);
          // Clearing the text in the same locked section as the match means that one call to
          // CutAfterSending cuts one connection.
          cut = !cut_after_.empty() &&
                std::string_view(buf, static_cast<size_t>(n)).find(cut_after_) != std::string_view::npos;
          if (cut) cut_after_.clear();
        }
        if (n <= 0 || !WriteAll(upstream, buf, n)) break;
        if (cut) {
          // A FIN, not a reset, so that the server reads all it was sent;
          // its answers go nowhere.
          shutdown(upstream, SHUT_WR);
          shutdown(client, SHUT_RDWR);
          // Reads the answers away until the server closes its side, since closing a socket with
          // unread data would send a reset.
          while (recv(upstream, buf, sizeof buf, 0) > 0) {
          }
          break;
        }
      }
      if (fds[1].revents) {
        ssize_t n = recv(upstream, buf, sizeof buf, 0);
        if (n <= 0 || !WriteAll(client, buf, n)) break;
      }
    }
  }
  if (upstream >= 0) close(upstream);
  close(client);
}

}  // namespace vorerero::pdb::testing
