// A bounded queue of log lines between the loggers' threads and one
// consumer thread, for outputs whose consumer may be slow (the web
// console's hub). A logger never waits on the consumer: a line that finds
// the queue full is dropped and counted.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace vorerero::logger {

// Thread safety: Push from any thread; the consumer runs on the queue's own
// thread, one line at a time, in push order.
class LineQueue {
 public:
  using Consumer = std::function<void(const std::string& line)>;
  LineQueue(size_t capacity, Consumer consume);
  // Ends the thread; lines still queued are dropped.
  ~LineQueue();
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // Never blocks. A line logged by the consumer itself is ignored: it would
  // feed the consumer with its own output.
  void Push(std::string_view line);
  // Lines dropped because the queue was full.
  uint64_t Dropped() const;

 private:
  void run();

  const size_t capacity_;
  Consumer consume_;
  mutable std::mutex mu_;  // guards lines_, dropped_, stopping_
  std::condition_variable wake_;
  std::deque<std::string> lines_;
  uint64_t dropped_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vorerero::logger
