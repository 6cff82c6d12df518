#include "pkg/task/postgres_runner.h"

#include <mutex>
#include <vector>

namespace vorerero::task {

namespace {

class memoryRunner final : public Runner {
 public:
  Error Schedule(const Context& /*ctx*/, Task t) override {
    std::lock_guard lock(mu_);
    if (cancelled_) return errors::New("task runner stopped");
    tasks_.push_back(std::move(t));
    return {};
  }
  void Cancel() override {
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }

 private:
  std::mutex mu_;  // guards the rest
  bool cancelled_ = false;
  std::vector<Task> tasks_;
};

}  // namespace

Result<std::shared_ptr<Runner>> NewPostgresRunner(const Context& /*ctx*/, pdb::DB /*db*/, std::string /*name*/) {
  return std::shared_ptr<Runner>(std::make_shared<memoryRunner>());
}

}  // namespace vorerero::task
