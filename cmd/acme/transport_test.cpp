#include "cmd/acme/transport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace vorerero::acme {
namespace {

// A loopback port that accepts and never answers: a certificate authority
// that hangs.
class silentServer {
 public:
  silentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~silentServer() { ::close(fd_); }
  silentServer(const silentServer&) = delete;
  silentServer& operator=(const silentServer&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(CurlTransport, ACancelledContextEndsARequestThatHangs) {
  silentServer ca;
  auto t = NewCurlTransport("");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = t->Do(ctx, "GET", "https://127.0.0.1:" + std::to_string(ca.port()) + "/dir", "");
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_LT(took, std::chrono::seconds(10));  // the request's own timeout is 30 s
}

}  // namespace
}  // namespace vorerero::acme
