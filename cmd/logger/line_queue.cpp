/*
 * Hands lines from any pushing thread to one consumer thread through a deque under mu_, which
 * run() releases while the consumer works.
 */
#include "cmd/logger/line_queue.h"

namespace vorerero::logger {

namespace {
// Set by run() for its own thread and null on others, so Push can spot the consumer without taking
// the lock.
thread_local const LineQueue* consuming = nullptr;
}  // namespace

LineQueue::LineQueue(size_t capacity, Consumer consume)
    : capacity_(capacity), consume_(std::move(consume)), thread_([this] { run(); }) {}

LineQueue::~LineQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void LineQueue::Push(std::string_view line) {
  if (consuming == this) return;
  {
    std::lock_guard lock(mu_);
    if (lines_.size() >= capacity_) {
      ++dropped_;
      return;
    }
    lines_.emplace_back(line);
  }
  wake_.notify_one();
}

uint64_t LineQueue::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void LineQueue::run() {
  consuming = this;
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !lines_.empty(); });
    // Tested before the deque, so stopping wins over lines still queued.
    if (stopping_) return;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    lock.unlock();
    consume_(line);
    lock.lock();
  }
}

}  // namespace vorerero::logger
