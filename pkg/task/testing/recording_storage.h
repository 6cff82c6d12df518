// A Storage that keeps the rows scheduled through it and claims none, for
// tests of code that schedules tasks on a Runner without a database.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "pkg/task/storage.h"

namespace vorerero::task::testing {

class RecordingStorage final : public Storage {
 public:
  struct Saved {
    Info info;
    std::string data;
  };

  // The rows saved so far, in order.
  std::vector<Saved> saved() const {
    std::lock_guard lock(mu_);
    return saved_;
  }
  // Called with each row as it is saved.
  void onSave(std::function<void(const Saved&)> fn) {
    std::lock_guard lock(mu_);
    onSave_ = std::move(fn);
  }
  // Makes the next saves fail with err (none: succeed again).
  void failSaves(Error err) {
    std::lock_guard lock(mu_);
    saveErr_ = std::move(err);
  }

  Result<std::vector<Info>> AcquireTasks(const Context&, const UUID&, TimePoint, int) override {
    return std::vector<Info>{};
  }
  Error DeleteAllTasks(const Context&) override { return {}; }
  Error FinishTask(const Context&, const UUID&, const UUID&) override { return {}; }
  Error PingRunner(const Context&, const UUID&, const std::string&) override { return {}; }
  Error ReleaseTasks(const Context&, const UUID&) override { return {}; }
  Error ResetTasks(const Context&, std::chrono::nanoseconds) override { return {}; }
  Error SaveRunner(const Context&, const UUID&, const std::string&) override { return {}; }
  Result<Info> SaveTask(const Context&, const Info& info, const std::string& data, bool, bool, const Info*,
                        const UUID&) override {
    std::lock_guard lock(mu_);
    if (saveErr_) return Unexpected(saveErr_);
    saved_.push_back({info, data});
    if (onSave_) onSave_(saved_.back());
    return info;
  }

 private:
  mutable std::mutex mu_;  // guards the rest
  std::vector<Saved> saved_;
  Error saveErr_;
  std::function<void(const Saved&)> onSave_;
};

}  // namespace vorerero::task::testing
