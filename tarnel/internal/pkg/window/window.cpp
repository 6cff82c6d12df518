/*
 * Holds back callers whose stripe lies beyond a moving window. judge alone decides between open,
 * passed, canceled and wait, and WaitFor asks it first without the lock and then under mu_. Move
 * and Cancel change seq_ under mu_ and wake all waiters, which judge again.
 */
#include "tarnel/internal/pkg/window/window.h"

namespace tarnel::window {

using vorerero::Error;

const Error ErrCanceled = vorerero::errors::New("window: canceled");
const Error ErrPassed = vorerero::errors::New("window: passed");
const Error ErrWrapped = vorerero::errors::New("window: wrapped");

namespace {

// The answer for stripe n at seq, or nullopt-like "wait" (true in `wait`).
Error judge(int64_t seq, int64_t size, int64_t n, bool& wait) {
  wait = false;
  if (seq < 0) return ErrCanceled;
  if (n < seq) return ErrPassed;
  // Subtracting cannot overflow here, since n >= seq >= 0.
  if (n - seq < size) return {};
  wait = true;
  return {};
}

}  // namespace

Error Window::WaitFor(int64_t n) {
  bool wait = false;
  // Fast path: an open stripe costs one atomic load.
  Error e = judge(seq_.load(std::memory_order_acquire), size_, n, wait);
  if (!wait) return e;
  // seq_ changes only under mu_, so no Move can slip in between this check and the wait unnoticed.
  std::unique_lock lock(mu_);
  for (;;) {
    e = judge(seq_.load(std::memory_order_relaxed), size_, n, wait);
    if (!wait) return e;
    moved_.wait(lock);
  }
}

vorerero::Result<int64_t> Window::Move(int64_t step) {
  std::lock_guard lock(mu_);
  const int64_t seq = seq_.load(std::memory_order_relaxed);
  if (seq < 0) return vorerero::Unexpected(ErrCanceled);
  int64_t next = 0;
  int64_t top = 0;
  // The window's upper end must fit too, not just next.
  if (__builtin_add_overflow(seq, step, &next) || next < 0 || __builtin_add_overflow(next, size_, &top)) {
    cancelLocked();
    return vorerero::Unexpected(ErrWrapped);
  }
  seq_.store(next, std::memory_order_release);
  moved_.notify_all();
  return next;
}

void Window::Cancel() {
  std::lock_guard lock(mu_);
  cancelLocked();
}

void Window::cancelLocked() {
  if (seq_.load(std::memory_order_relaxed) < 0) return;
  seq_.store(-1, std::memory_order_release);
  moved_.notify_all();
}

}  // namespace tarnel::window
