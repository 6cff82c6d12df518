/*
 * Collects undo steps and runs them under one mutex, held until the last step has returned.
 */
#include "cmd/object_options.h"

#include <utility>

namespace vorerero::cmd {

void Rollbacker::Add(RollbackFn fn) {
  std::lock_guard lock(mu_);
  fns_.push_back(std::move(fn));
}

Error Rollbacker::Rollback() {
  std::lock_guard lock(mu_);
  for (auto& fn : fns_) {
    if (fn) (void)fn();
  }
  fns_.clear();
  return {};
}

}  // namespace vorerero::cmd
