/*
 * Runs functions on threads of their own and lists them; a flag set after each function returns
 * lets later calls join ended threads without waiting for running ones.
 */
#include "cmd/fs/task_group.h"

namespace vorerero::cmd::fs {

void taskGroup::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

bool taskGroup::Go(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  reapLocked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(task{std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
  return true;
}

void taskGroup::JoinAll() {
  std::list<task> tasks;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    tasks.swap(tasks_);
  }
  // Joined without mu_, so that a task calling Go or size meanwhile gets the mutex instead of
  // deadlocking with this join.
  for (task& t : tasks) t.thread.join();
}

size_t taskGroup::size() {
  std::lock_guard lock(mu_);
  reapLocked();
  return tasks_.size();
}

}  // namespace vorerero::cmd::fs
