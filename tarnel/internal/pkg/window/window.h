// Window: the flow control of a reconstruction. Readers of shard streams may
// hand on the chunk of stripe n only while n lies in [seq, seq + size); they
// wait while n lies beyond and learn that a stripe below seq is no longer
// wanted. The one owner advances seq with Move and ends the window with
// Cancel.
//
// Thread safety: WaitFor from any number of threads; Move and Cancel from the
// owner (any thread, one at a time).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "pkg/base/error.h"

namespace tarnel::window {

extern const vorerero::Error ErrCanceled;  // "window: canceled"
extern const vorerero::Error ErrPassed;    // "window: passed"
extern const vorerero::Error ErrWrapped;   // "window: wrapped"

class Window {
 public:
  // An open window at seq 0. REQUIRES: size >= 1.
  explicit Window(int64_t size) : size_(size) {}
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // None when n is open, ErrPassed when n < seq, ErrCanceled when the window
  // is or gets cancelled; waits while n >= seq + size.
  vorerero::Error WaitFor(int64_t n);

  // Advances seq by step and wakes the waiters; returns the new seq.
  // ErrCanceled (0) on a cancelled window; ErrWrapped (0) when seq would
  // overflow, which also cancels the window.
  vorerero::Result<int64_t> Move(int64_t step);

  // Final: releases every waiter with ErrCanceled. A second call does nothing.
  void Cancel();

 private:
  void cancelLocked();

  const int64_t size_;
  // Lowest open stripe, -1 once cancelled. Written under mu_, read without
  // it on the fast path of WaitFor.
  std::atomic<int64_t> seq_{0};
  std::mutex mu_;
  std::condition_variable moved_;
};

}  // namespace tarnel::window
