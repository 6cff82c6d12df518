// A Storage that hands every call to another one; tests and the benchmark
// override the calls they watch or make fail.
#pragma once

#include <memory>

#include "pkg/task/storage.h"

namespace vorerero::task::testing {

// FinishTasks is not overridden here, so a batch runs the inherited loop, which calls this
// object's FinishTask once per id. An override of FinishTask therefore sees the ids of a batch one
// by one, until one fails with an error other than TaskNotInProgressErr.
class ForwardingStorage : public Storage {
 public:
  explicit ForwardingStorage(std::shared_ptr<Storage> next) : next_(std::move(next)) {}

  Result<std::vector<Info>> AcquireTasks(const Context& c, const UUID& r, TimePoint n, int l) override {
    return next_->AcquireTasks(c, r, n, l);
  }
  Error DeleteAllTasks(const Context& c) override { return next_->DeleteAllTasks(c); }
  // Forwarded because the inherited default would answer 0 whatever the wrapped store holds.
  Result<int64_t> CountWaitingTasks(const Context& c, TimePoint n) override { return next_->CountWaitingTasks(c, n); }
  Error FinishTask(const Context& c, const UUID& r, const UUID& id) override { return next_->FinishTask(c, r, id); }
  Error PingRunner(const Context& c, const UUID& r, const std::string& n) override {
    return next_->PingRunner(c, r, n);
  }
  Error ReleaseTasks(const Context& c, const UUID& r) override { return next_->ReleaseTasks(c, r); }
  Error ResetTasks(const Context& c, std::chrono::nanoseconds t) override { return next_->ResetTasks(c, t); }
  Error SaveRunner(const Context& c, const UUID& r, const std::string& n) override {
    return next_->SaveRunner(c, r, n);
  }
  Result<Info> SaveTask(const Context& c, const Info& i, const std::string& d, bool u, bool up, const Info* p,
                        const UUID& r) override {
    return next_->SaveTask(c, i, d, u, up, p, r);
  }

 private:
  // Must not be null: the calls dereference it unchecked. Shared, so the wrapped store lives at
  // least as long as this one.
  std::shared_ptr<Storage> next_;
};

}  // namespace vorerero::task::testing
