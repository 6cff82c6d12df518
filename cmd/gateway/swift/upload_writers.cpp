/*
 * Counts running writes per upload key and lets a caller wait until a key's count is gone. An
 * entry exists exactly while its count is above zero, so waiters test for its presence.
 */
#include "cmd/gateway/swift/upload_writers.h"

namespace vorerero::cmd::swift {

UploadWriters& UploadWriters::Process() {
  static UploadWriters* const writers = new UploadWriters();
  return *writers;
}

UploadWriters::Scope::Scope(UploadWriters& w, std::string key) : w_(w), key_(std::move(key)) {
  std::lock_guard lock(w_.mu_);
  ++w_.running_[key_];
}

UploadWriters::Scope::~Scope() {
  {
    std::lock_guard lock(w_.mu_);
    if (auto it = w_.running_.find(key_); it != w_.running_.end() && --it->second == 0) w_.running_.erase(it);
  }
  w_.idle_.notify_all();
}

Error UploadWriters::WaitIdle(const Context& ctx, const std::string& key) {
  // Registered before the lock is taken: the callback takes it.
  OnDoneRegistration wake = ctx.OnDone([this] {
    { std::lock_guard lock(mu_); }
    // Passing through the lock first ensures a waiter has either seen the ended context or is
    // already asleep, so this wake-up is not lost.
    idle_.notify_all();
  });
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return !running_.contains(key) || ctx.Done(); });
  if (!running_.contains(key)) return {};
  return ctx.Err();
}

}  // namespace vorerero::cmd::swift
