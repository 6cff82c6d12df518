// TcpProxy: a loopback TCP relay in front of the test server, to play a
// server that stops answering or loses its connections.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorerero::pdb::testing {

// Thread safety: all methods may be called from any thread.
class TcpProxy {
 public:
  // Listens on a free loopback port and relays to 127.0.0.1:upstream_port.
  explicit TcpProxy(uint16_t upstream_port);
  // Closes every connection and joins its threads.
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  uint16_t Port() const { return port_; }

  // Connections accepted from now on get no answer: nothing of theirs is
  // read or relayed until Release.
  void Hold();
  // Hold, and what clients send on the connections open now is no longer
  // read or relayed either: a server that stopped (SIGSTOP).
  void Freeze();
  // Relays the held and frozen connections and all later ones.
  void Release();
  // Every connection open now is closed, both ways, when its client next
  // sends something: a server that went away without a word.
  void DropOnNextSend();
  // The next client write that holds text is relayed whole, then that
  // connection is cut: the server gets it all, the client no answer (a
  // COMMIT that commits and whose reply is lost).
  void CutAfterSending(std::string text);
  // Waits until n connections were accepted in all; false if limit passed
  // first.
  bool WaitAccepted(int n, std::chrono::milliseconds limit);

 private:
  struct Link;
  void AcceptLoop();
  void Relay(const std::shared_ptr<Link>& link, bool held);

  int listen_fd_ = -1;
  int stop_fd_ = -1;  // an eventfd, readable once the proxy stops
  uint16_t port_ = 0;
  uint16_t upstream_port_;

  std::mutex mu_;  // guards the fields below
  std::condition_variable changed_;
  bool hold_ = false;
  bool frozen_ = false;
  std::string cut_after_;  // armed by CutAfterSending while not empty
  bool stopping_ = false;
  int accepted_ = 0;
  std::vector<std::weak_ptr<Link>> links_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace vorerero::pdb::testing
