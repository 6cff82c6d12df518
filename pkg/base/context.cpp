#include "pkg/base/context.h"

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vorerero {

const Error ErrCanceled = errors::New("context canceled");
const Error ErrDeadlineExceeded = errors::New("context deadline exceeded");

namespace context::detail {

// A deadline's place in the timer: its time, then a sequence number that
// keeps equal times apart.
using TimerKey = std::pair<Context::Clock::time_point, uint64_t>;

// Takes a cancelled context's entry out of the timer; no-op once fired.
void RemoveDeadline(const TimerKey& key);

// The cancellation state shared by a cancellable context and the value
// contexts below it.
class Canceller : public std::enable_shared_from_this<Canceller> {
 public:
  std::mutex mu;
  std::condition_variable cv;
  Error err;  // guarded by mu; set once
  std::optional<Context::Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  uint64_t next_id = 1;
  // While Cancel runs the callbacks (outside mu), the thread doing it.
  bool running_callbacks = false;
  std::thread::id runner;
  OnDoneRegistration parent_registration;
  std::optional<TimerKey> timer_entry;  // guarded by mu

  // A context dropped without being cancelled leaves the timer too: the
  // entry's weak reference would keep this object's memory.
  ~Canceller() {
    if (timer_entry) RemoveDeadline(*timer_entry);
  }

  void Cancel(const Error& e) {
    std::map<uint64_t, std::function<void()>> run;
    std::optional<TimerKey> entry;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = e;
      run.swap(callbacks);
      running_callbacks = true;
      runner = std::this_thread::get_id();
      entry = std::exchange(timer_entry, std::nullopt);
    }
    cv.notify_all();
    if (entry) RemoveDeadline(*entry);
    // A throwing callback must not leave running_callbacks set: every later
    // Unregister on another thread would wait for good.
    std::exception_ptr thrown;
    for (auto& [id, fn] : run) {
      try {
        fn();
      } catch (...) {
        if (!thrown) thrown = std::current_exception();
      }
    }
    {
      std::lock_guard lock(mu);
      running_callbacks = false;
    }
    cv.notify_all();
    if (thrown) std::rethrow_exception(thrown);
  }

  // Removes a callback; if it may be running right now on another thread,
  // waits for it, so that what it captured can be destroyed afterwards.
  void Unregister(uint64_t id) {
    std::unique_lock lock(mu);
    if (callbacks.erase(id) > 0) return;
    cv.wait(lock, [&] { return !running_callbacks || runner == std::this_thread::get_id(); });
  }

  bool Done() {
    std::lock_guard lock(mu);
    return static_cast<bool>(err);
  }
};

class State {
 public:
  std::shared_ptr<State> parent;
  const void* key = nullptr;
  std::any value;
  std::shared_ptr<Canceller> canceller;  // nearest cancellable ancestor (or self); null = never done
};

namespace {

// One thread fires every deadline.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  TimerKey Add(Context::Clock::time_point at, std::weak_ptr<Canceller> c) {
    TimerKey key;
    {
      std::lock_guard lock(mu_);
      key = {at, next_seq_++};
      due_.emplace(key, std::move(c));
    }
    cv_.notify_all();
    return key;
  }

  void Remove(const TimerKey& key) {
    std::lock_guard lock(mu_);
    due_.erase(key);
  }

  size_t Pending() {
    std::lock_guard lock(mu_);
    return due_.size();
  }

 private:
  DeadlineTimer() : thread_([this](const std::stop_token& st) { Loop(st); }) {}

  // The waits take the stop token: a stop request made between the check
  // and the wait still wakes the thread.
  void Loop(const std::stop_token& st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (due_.empty()) {
        cv_.wait(lock, st, [&] { return !due_.empty(); });
        continue;
      }
      auto at = due_.begin()->first.first;
      if (Context::Clock::now() < at) {
        cv_.wait_until(lock, st, at, [&] { return due_.empty() || due_.begin()->first.first < at; });
        continue;
      }
      auto c = due_.begin()->second.lock();
      due_.erase(due_.begin());
      lock.unlock();
      if (c) {
        try {
          c->Cancel(ErrDeadlineExceeded);
        } catch (...) {
          // A callback broke its contract; the other deadlines still fire.
        }
      }
      c.reset();  // a last reference may run the context's clean-up: not under mu_
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<TimerKey, std::weak_ptr<Canceller>> due_;  // guarded by mu_
  uint64_t next_seq_ = 0;                             // guarded by mu_
  std::jthread thread_;
};

}  // namespace

void RemoveDeadline(const TimerKey& key) { DeadlineTimer::Get().Remove(key); }

size_t PendingDeadlines() { return DeadlineTimer::Get().Pending(); }

}  // namespace context::detail

using context::detail::Canceller;
using context::detail::State;

OnDoneRegistration& OnDoneRegistration::operator=(OnDoneRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void OnDoneRegistration::Reset() {
  if (auto c = state_.lock()) c->Unregister(id_);
  state_.reset();
  id_ = 0;
}

Context Context::Background() {
  static const std::shared_ptr<State> root = std::make_shared<State>();
  return Context(root);
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto c = std::make_shared<Canceller>();
  if (auto pc = parent.state_->canceller) {
    c->deadline = pc->deadline;
    std::weak_ptr<Canceller> weak = c;
    std::weak_ptr<Canceller> weak_parent = pc;
    c->parent_registration = parent.OnDone([weak, weak_parent] {
      auto child = weak.lock();
      auto p = weak_parent.lock();
      if (!child || !p) return;
      Error e;
      {
        std::lock_guard lock(p->mu);
        e = p->err;
      }
      child->Cancel(e);
    });
  }
  auto s = std::make_shared<State>();
  s->parent = parent.state_;
  s->canceller = c;
  std::weak_ptr<Canceller> weak = c;
  return {Context(s), [weak] {
            if (auto live = weak.lock()) live->Cancel(ErrCanceled);
          }};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& c = ctx.state_->canceller;
  if (!c->deadline || deadline < *c->deadline) {
    c->deadline = deadline;
    if (Clock::now() >= deadline) {
      c->Cancel(ErrDeadlineExceeded);
    } else {
      // Under mu, so that a Cancel racing with this finds the entry to remove.
      std::lock_guard lock(c->mu);
      if (!c->err) c->timer_entry = context::detail::DeadlineTimer::Get().Add(deadline, c);
    }
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout));
}

Context Context::WithAnyValue(const Context& parent, const void* key, std::any value) {
  auto s = std::make_shared<State>();
  s->parent = parent.state_;
  s->key = key;
  s->value = std::move(value);
  s->canceller = parent.state_->canceller;
  return Context(s);
}

const std::any* Context::AnyValue(const void* key) const {
  for (const State* s = state_.get(); s; s = s->parent.get()) {
    if (s->key == key) return &s->value;
  }
  return nullptr;
}

bool Context::Done() const {
  auto& c = state_->canceller;
  return c && c->Done();
}

Error Context::Err() const {
  auto& c = state_->canceller;
  if (!c) return {};
  std::lock_guard lock(c->mu);
  return c->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  auto& c = state_->canceller;
  if (!c) return std::nullopt;
  return c->deadline;
}

bool Context::WaitUntil(Clock::time_point t) const {
  auto& c = state_->canceller;
  if (!c) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock lock(c->mu);
  return c->cv.wait_until(lock, t, [&] { return static_cast<bool>(c->err); });
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  return WaitUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
}

void Context::Wait() const {
  auto& c = state_->canceller;
  if (!c) {
    // Background is never done: block for good.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait(lock, [] { return false; });
    return;
  }
  std::unique_lock lock(c->mu);
  c->cv.wait(lock, [&] { return static_cast<bool>(c->err); });
}

OnDoneRegistration Context::OnDone(std::function<void()> fn) const {
  auto& c = state_->canceller;
  if (!c) return {};
  {
    std::lock_guard lock(c->mu);
    if (!c->err) {
      uint64_t id = c->next_id++;
      c->callbacks.emplace(id, std::move(fn));
      return OnDoneRegistration(c, id);
    }
  }
  fn();
  return {};
}

}  // namespace vorerero
