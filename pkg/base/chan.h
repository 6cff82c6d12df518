// Chan<T>: a channel between threads, bounded or unbuffered, with close.
//
// Send blocks while the buffer is full (for capacity 0, until a receiver has
// taken the value); Recv blocks while it is empty. After Close, sends fail
// and receivers drain what is left, then get std::nullopt. Both may also
// give up when a Context is done.
//
// Thread safety: all operations are safe from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "pkg/base/context.h"

namespace vorerero {

// Send on a closed channel.
extern const Error ErrChanClosed;

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until the value is queued (capacity > 0) or received (capacity
  // 0). Fails with ErrChanClosed, or the context's error.
  Error Send(T value, const Context& ctx = Context::Background()) {
    auto reg = WatchContext(ctx);
    std::unique_lock lock(mu_);
    const size_t limit = capacity_ == 0 ? 1 : capacity_;
    cv_.wait(lock, [&] { return closed_ || queue_.size() < limit || ctx.Done(); });
    if (closed_) return ErrChanClosed;
    if (Error e = ctx.Err()) return e;
    queue_.push_back(std::move(value));
    const uint64_t ticket = ++sent_;
    cv_.notify_all();
    if (capacity_ == 0) {
      // Rendezvous: wait until our value has been taken.
      cv_.wait(lock, [&] { return received_ >= ticket || closed_ || ctx.Done(); });
      if (received_ < ticket) {
        // Withdraw the value only if it is still queued (it is the last one
        // we could have added, since capacity is one).
        if (!queue_.empty() && sent_ == ticket) {
          queue_.pop_back();
          --sent_;
          cv_.notify_all();
          return closed_ ? ErrChanClosed : ctx.Err();
        }
      }
    }
    return {};
  }

  // Non-blocking send; false when full or closed.
  bool TrySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || queue_.size() >= (capacity_ == 0 ? 0 : capacity_)) return false;
    queue_.push_back(std::move(value));
    ++sent_;
    cv_.notify_all();
    return true;
  }

  // The next value; nullopt once closed and drained, or when ctx is done.
  std::optional<T> Recv(const Context& ctx = Context::Background()) {
    auto reg = WatchContext(ctx);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty() || closed_ || ctx.Done(); });
    if (queue_.empty()) return std::nullopt;
    if (ctx.Done() && !closed_) return std::nullopt;
    return PopLocked();
  }

  // Non-blocking receive.
  std::optional<T> TryRecv() {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return std::nullopt;
    return PopLocked();
  }

  // Idempotent. Wakes every waiter.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  T PopLocked() {
    T v = std::move(queue_.front());
    queue_.pop_front();
    ++received_;
    cv_.notify_all();
    return v;
  }

  // REQUIRES: mu_ not held. The callback takes the lock so a waiter cannot
  // miss the wake-up between its predicate check and its sleep.
  OnDoneRegistration WatchContext(const Context& ctx) {
    return ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  uint64_t sent_ = 0;
  uint64_t received_ = 0;
  bool closed_ = false;
};

}  // namespace vorerero
