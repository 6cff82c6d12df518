// Targets by ID, and the delivery of one event to several in parallel.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/event/target.h"

namespace vorerero::event {

struct TargetIDErr {
  TargetID ID;
  Error Err;
};

// Thread safety: all operations are safe from any thread; no lock is held
// while a target's Send or Close runs.
class TargetList {
 public:
  // "target <id> already exists" when the ID is taken (the list unchanged).
  Error Add(std::shared_ptr<Target> target);
  bool Exists(const TargetID& id) const;
  std::vector<TargetID> List() const;

  // Sends a copy of e to each listed target in a task of its own (IDs
  // without a target are skipped) and reports each failure on the returned
  // unbuffered channel, which closes once every task has ended. The caller
  // must receive until it closes.
  std::shared_ptr<Chan<TargetIDErr>> Send(const Event& e, std::vector<TargetID> ids);
  // The same with Close; the IDs leave the list once every Close has ended,
  // before the channel closes.
  std::shared_ptr<Chan<TargetIDErr>> Remove(std::vector<TargetID> ids);

 private:
  // Shared with the delivery tasks, which may outlive the list.
  struct state {
    std::shared_mutex mu;  // guards targets
    std::map<TargetID, std::shared_ptr<Target>> targets;
  };
  using PerTarget = std::function<Error(Target&)>;
  std::shared_ptr<Chan<TargetIDErr>> fanOut(std::vector<TargetID> ids, PerTarget perTarget, bool removeAfter);

  std::shared_ptr<state> s_ = std::make_shared<state>();
};

}  // namespace vorerero::event
