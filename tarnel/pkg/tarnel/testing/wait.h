// Waits for a condition that background workers bring about, without
// asserting anything about how long it takes.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tarnel::testing {

// True once cond holds; false if it still does not after a generous limit
// (a leak or a hang, not a slow machine).
inline bool eventually(const std::function<bool()>& cond) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tarnel::testing
