/*
 * Runs a small HTTP/1.1 server on the loopback interface whose replies come from the test's
 * handler. The accept thread gives each connection its own thread, which parses a request, records
 * it, calls the handler and writes the reply, then waits for the next request on the same
 * connection. A reply can also ask for a hangup or a stall, and stalled connections wait on cv_
 * until Release. mu_ guards the seen requests, the open sockets and the release flag.
 */
#include "s3client/testing/fixture_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace s3client::testing {

namespace {

// Buffered reads from one connection; false once it ends.
class conn {
 public:
  explicit conn(int fd) : fd_(fd) {}
  // Bytes past the line stay in buf_ for the next read. A CRLF split over two receives is found
  // once both halves are in.
  bool line(std::string& out) {
    while (true) {
      size_t eol = buf_.find("\r\n");
      if (eol != std::string::npos) {
        out = buf_.substr(0, eol);
        buf_.erase(0, eol + 2);
        return true;
      }
      if (!fill()) return false;
    }
  }
  // Appends to out instead of replacing it, which lets serve gather a chunked body piece by piece.
  bool bytes(size_t n, std::string& out) {
    while (buf_.size() < n) {
      if (!fill()) return false;
    }
    out.append(buf_, 0, n);
    buf_.erase(0, n);
    return true;
  }
  bool write(std::string_view data) {
    while (!data.empty()) {
      // send may take part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
      // connection into an error instead of a SIGPIPE that would end the test process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  bool fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  std::string buf_;
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

FixtureServer::FixtureServer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname reads back below.
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0) {
    std::abort();
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

FixtureServer::~FixtureServer() {
  // The order matters. The accept thread is joined first because it adds to fds_ and threads_;
  // then shutting the sockets down wakes blocked reads. The joins run without mu_, which serve
  // needs in order to finish.
  stopping_.store(true);
  Release();
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptThread_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  ::close(listenFd_);
}

std::vector<FixtureRequest> FixtureServer::Seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void FixtureServer::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

void FixtureServer::acceptLoop() {
  while (!stopping_.load()) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 100 ms timeout makes the loop look at stopping_ again even when no client connects.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int n = ++connections_;
    {
      // Must come before the thread starts, because serve expects to find fd in fds_ when it
      // erases it.
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
    }
    threads_.emplace_back([this, fd, n] { serve(fd, n); });
  }
}

void FixtureServer::serve(int fd, int connNumber) {
  conn c(fd);
  std::string line;
  while (!stopping_.load() && c.line(line)) {
    if (line.empty()) continue;
    FixtureRequest req;
    req.Connection = connNumber;
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    req.Method = line.substr(0, sp1);
    req.Target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    bool ok = true;
    // Ends with ok true at the blank line after the headers, and with ok false if the connection
    // ends first.
    while ((ok = c.line(line)) && !line.empty()) {
      size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      req.Headers[lower(line.substr(0, colon))] = value;
    }
    if (!ok) break;
    if (lower(req.Headers["transfer-encoding"]) == "chunked") {
      req.Chunked = true;
      while ((ok = c.line(line))) {
        // The size is hexadecimal and parsing stops at the first other character: "1a" is 26
        // bytes.
        size_t size = std::strtoul(line.c_str(), nullptr, 16);
        if (size == 0) {
          ok = c.line(line);  // the empty line after the last chunk
          break;
        }
        std::string crlf;
        ok = c.bytes(size, req.Body) && c.bytes(2, crlf);
        if (!ok) break;
      }
    } else if (req.Headers.contains("content-length")) {
      ok = c.bytes(std::strtoul(req.Headers["content-length"].c_str(), nullptr, 10), req.Body);
    }
    if (!ok) break;
    ++requests_;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(req);
    }
    FixtureReply reply = handler_(req);
    if (reply.Hangup) break;
    if (reply.StallHeaders) {
      std::unique_lock lock(mu_);
      // Release sets the flag for good, so a stall that begins later does not wait.
      cv_.wait(lock, [&] { return released_; });
      break;
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.Status) + " " + reason(reply.Status) + "\r\n";
    bool hasLength = false;
    for (const auto& [k, v] : reply.Headers) {
      head += k + ": " + v + "\r\n";
      hasLength = hasLength || lower(k) == "content-length";
    }
    // A length set by the handler wins, so it can differ from the body's real size.
    if (!hasLength && req.Method != "HEAD") head += "Content-Length: " + std::to_string(reply.Body.size()) + "\r\n";
    head += "\r\n";
    if (!c.write(head)) break;
    if (req.Method == "HEAD") continue;
    // With a 10-byte body and StallAfter 4, the client is told 10 bytes, gets 4 and waits.
    if (reply.StallAfter >= 0) {
      (void)c.write(std::string_view(reply.Body).substr(0, static_cast<size_t>(reply.StallAfter)));
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return released_; });
      break;
    }
    if (!c.write(reply.Body) || reply.CloseAfter) break;
  }
  // Erasing and closing under one lock keeps the destructor from shutting down a descriptor number
  // that has since been reused.
  std::lock_guard lock(mu_);
  fds_.erase(std::find(fds_.begin(), fds_.end(), fd));
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace s3client::testing
