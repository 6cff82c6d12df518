// Context: cancellation, deadline and request-scoped values, passed first to
// every operation that may block.
//
// A Context is a cheap handle; copies share state. Derived contexts are
// cancelled when their parent is. Long loops call Done() or Err(); blocking
// calls either wait with WaitFor/WaitUntil or register an OnDone callback
// that interrupts them (a socket shutdown, a query cancel).
//
// Thread safety: all operations are safe from any thread.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "pkg/base/error.h"

namespace vorerero {

namespace context::detail {
class State;
class Canceller;
// Deadlines waiting to fire; a cancelled context's entry leaves at once.
size_t PendingDeadlines();
}  // namespace context::detail

// The error of a cancelled context.
extern const Error ErrCanceled;
// The error of a context whose deadline has passed.
extern const Error ErrDeadlineExceeded;

// A typed key for Context values; each key is a distinct object, usually a
// static one: `inline const ContextKey<ReqInfo> kReqInfoKey;`.
template <class T>
class ContextKey {
 public:
  ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

class Context;
using CancelFunc = std::function<void()>;

// Unregisters an OnDone callback when destroyed, unless it already ran.
class OnDoneRegistration {
 public:
  OnDoneRegistration() = default;
  OnDoneRegistration(std::weak_ptr<context::detail::Canceller> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  OnDoneRegistration(OnDoneRegistration&& o) noexcept { *this = std::move(o); }
  OnDoneRegistration& operator=(OnDoneRegistration&& o) noexcept;
  ~OnDoneRegistration() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<context::detail::Canceller> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // Monotonic: a wall-clock step neither fires nor delays a deadline.
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no values.
  static Context Background();

  // Derived contexts. The CancelFunc may be called many times, from any
  // thread; calling it releases the context's resources.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

  // A child carrying value under key; lookups walk to the root.
  template <class T>
  static Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
    return WithAnyValue(parent, &key, std::any(std::move(value)));
  }

  // The nearest value stored under key, or nullptr. The pointer stays valid
  // while this context (or a child) lives.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    const std::any* v = AnyValue(&key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // True once cancelled or past the deadline.
  bool Done() const;
  // ErrCanceled, ErrDeadlineExceeded, or success while still live.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context is done or d has passed; true when done.
  bool WaitFor(std::chrono::nanoseconds d) const;
  bool WaitUntil(Clock::time_point t) const;
  // Blocks until done (forever for Background).
  void Wait() const;

  // Runs fn once when the context becomes done (at once, on this thread, if
  // it already is). fn runs on the cancelling thread and must neither block
  // nor throw; if one does throw, the other callbacks still run and the
  // first exception reaches the thread that cancelled (the deadline thread
  // drops it, so that every other deadline still fires).
  // Dropping the registration unregisters fn and, when fn is running on
  // another thread at that moment, waits for it: after the drop, nothing
  // fn captured is touched again.
  [[nodiscard]] OnDoneRegistration OnDone(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<context::detail::State> s) : state_(std::move(s)) {}
  static Context WithAnyValue(const Context& parent, const void* key, std::any value);
  const std::any* AnyValue(const void* key) const;

  std::shared_ptr<context::detail::State> state_;
};

}  // namespace vorerero
