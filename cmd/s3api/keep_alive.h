// Keep-alive of a slow multipart completion: while the parts are being
// joined, a task sends the XML declaration and then one space per interval,
// so that clients and proxies do not time the request out. Once whitespace
// has gone out the status is 200 and the final document, success or error,
// follows in the same body.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "pkg/http/request.h"

namespace vorerero::cmd {

// Forwards everything to the wrapped writer; once a body byte has gone out
// a later status is dropped instead of being sent twice.
// Thread safety: one writer at a time (the keep-alive task, then the handler).
class whiteSpaceWriter final : public http::ResponseWriter {
 public:
  explicit whiteSpaceWriter(http::ResponseWriter& w) : w_(w) {}

  http::Header& Headers() override { return w_.Headers(); }
  void WriteHeader(int statusCode) override {
    if (!written) w_.WriteHeader(statusCode);
  }
  Error Write(std::span<const char> data) override;
  Error Flush() override { return w_.Flush(); }

  bool written = false;

 private:
  http::ResponseWriter& w_;
};

inline constexpr std::chrono::milliseconds keepAliveInterval = std::chrono::seconds(10);

// The keep-alive task, started at construction. Nothing is written during
// the first interval, so a completion that ends sooner gets an ordinary reply.
class sendWhiteSpace {
 public:
  explicit sendWhiteSpace(http::ResponseWriter& w, std::chrono::milliseconds interval = keepAliveInterval);
  ~sendWhiteSpace() { (void)Receive(); }
  sendWhiteSpace(const sendWhiteSpace&) = delete;
  sendWhiteSpace& operator=(const sendWhiteSpace&) = delete;

  // Ends the task and waits for it: whether the XML declaration went out.
  // After it returns only the caller writes to the response.
  bool Receive();

 private:
  void run();

  http::ResponseWriter& w_;
  const std::chrono::milliseconds interval_;
  std::mutex mu_;  // guards stop_ and headerWritten_; held while writing
  std::condition_variable cv_;
  bool stop_ = false;
  bool headerWritten_ = false;
  std::thread task_;
};

}  // namespace vorerero::cmd
