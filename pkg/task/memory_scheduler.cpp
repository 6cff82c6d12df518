/*
 * Appends retired tasks to a list; one mutex covers both the list and the stop flag, so each task
 * is either stored before a cancel or refused with an error.
 */
#include "pkg/task/memory_scheduler.h"

#include <mutex>
#include <vector>

namespace vorerero::task {

namespace {

class memoryScheduler final : public Scheduler {
 public:
  Error Schedule(const Context& /*ctx*/, RetiredTask t) override {
    std::lock_guard lock(mu_);
    if (cancelled_) return errors::New("task scheduler stopped");
    tasks_.push_back(std::move(t));
    return {};
  }
  void Cancel() override {
    std::lock_guard lock(mu_);
    // Nothing resets this, so later Schedule calls keep failing; tasks already stored stay.
    cancelled_ = true;
  }

 private:
  std::mutex mu_;  // guards the rest
  bool cancelled_ = false;
  std::vector<RetiredTask> tasks_;
};

}  // namespace

std::shared_ptr<Scheduler> NewMemoryScheduler() { return std::make_shared<memoryScheduler>(); }

}  // namespace vorerero::task
