// FixtureServer: a scripted HTTP/1.1 server on 127.0.0.1 for the client's
// tests and benchmarks. Each request goes to the handler, which answers a
// FixtureReply; connections are kept alive, counted, and closed when the
// server stops. A reply may stall after part of its body until Release, so
// tests can cancel a transfer in flight.
//
// Thread safety: all operations are safe from any thread; the handler runs
// on the connection's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace s3client::testing {

struct FixtureRequest {
  std::string Method;
  std::string Target;                          // path and query as sent
  std::map<std::string, std::string> Headers;  // lower-case names
  std::string Body;                            // de-chunked
  bool Chunked = false;
  int Connection = 0;  // which connection (1, 2, ...)
};

struct FixtureReply {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  // Write only this many bytes of Body (with the full Content-Length),
  // then wait for Release and close the connection.
  long StallAfter = -1;
  // Close the connection without answering.
  bool Hangup = false;
  // Answer nothing until Release, then close the connection.
  bool StallHeaders = false;
  // Close the connection after the reply.
  bool CloseAfter = false;
};

class FixtureServer {
 public:
  using Handler = std::function<FixtureReply(const FixtureRequest&)>;
  explicit FixtureServer(Handler handler);
  ~FixtureServer();
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  int Port() const { return port_; }
  // "127.0.0.1:port".
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  int Connections() const { return connections_.load(); }
  int Requests() const { return requests_.load(); }
  // Requests seen so far, in order.
  std::vector<FixtureRequest> Seen() const;
  // Lets stalled replies end.
  void Release();

 private:
  void acceptLoop();
  void serve(int fd, int conn);

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;  // guards seen_, fds_, released_
  std::condition_variable cv_;
  std::vector<FixtureRequest> seen_;
  std::vector<int> fds_;
  bool released_ = false;
  std::vector<std::thread> threads_;  // connection threads; touched by the accept thread only
  std::thread acceptThread_;
};

}  // namespace s3client::testing
