/*
 * Keeps targets in a map behind a shared mutex and runs Send or Close on several of them in
 * parallel. Both go through fanOut, which returns a channel at once while a detached thread starts
 * a task per target found, joins the tasks and closes the channel.
 */
#include "pkg/event/target_list.h"

#include <fmt/format.h>

#include <mutex>
#include <thread>

namespace vorerero::event {

Error TargetList::Add(std::shared_ptr<Target> target) {
  // One exclusive lock spans the check and the insertion, so two calls with the same ID cannot
  // both succeed.
  std::unique_lock lock(s_->mu);
  TargetID id = target->ID();
  if (s_->targets.contains(id)) return errors::Errorf("target {} already exists", id.String());
  s_->targets.emplace(id, std::move(target));
  return {};
}

bool TargetList::Exists(const TargetID& id) const {
  std::shared_lock lock(s_->mu);
  return s_->targets.contains(id);
}

std::vector<TargetID> TargetList::List() const {
  std::shared_lock lock(s_->mu);
  std::vector<TargetID> out;
  for (const auto& [id, t] : s_->targets) out.push_back(id);
  return out;
}

std::shared_ptr<Chan<TargetIDErr>> TargetList::fanOut(std::vector<TargetID> ids, PerTarget perTarget,
                                                      bool removeAfter) {
  auto ch = std::make_shared<Chan<TargetIDErr>>();
  std::thread([s = s_, ch, ids = std::move(ids), perTarget = std::move(perTarget), removeAfter] {
    std::vector<std::thread> tasks;
    for (const TargetID& id : ids) {
      // This copy of the pointer keeps the target alive once the lock is released, even if it
      // leaves the map meanwhile.
      std::shared_ptr<Target> target;
      {
        std::shared_lock lock(s->mu);
        auto it = s->targets.find(id);
        if (it == s->targets.end()) continue;
        target = it->second;
      }
      // perTarget may be captured by reference because the tasks are joined before the enclosing
      // lambda ends.
      tasks.emplace_back([ch, id, target, &perTarget] {
        if (Error err = perTarget(*target)) {
          // Only a closed channel refuses, and nothing closes it before
          // every task has ended.
          (void)ch->Send(TargetIDErr{id, err});
        }
      });
    }
    // A failing task waits in Send for a receiver, so a caller that stops receiving holds up this
    // join, the removal and the close.
    for (std::thread& t : tasks) t.join();
    if (removeAfter) {
      std::unique_lock lock(s->mu);
      for (const TargetID& id : ids) s->targets.erase(id);
    }
    ch->Close();
  }).detach();
  return ch;
}

std::shared_ptr<Chan<TargetIDErr>> TargetList::Send(const Event& e, std::vector<TargetID> ids) {
  // The event is captured by value, as delivery goes on after this call has returned.
  return fanOut(
      std::move(ids), [copy = e](Target& t) { return t.Send(copy); }, false);
}

std::shared_ptr<Chan<TargetIDErr>> TargetList::Remove(std::vector<TargetID> ids) {
  return fanOut(
      std::move(ids), [](Target& t) { return t.Close(); }, true);
}

}  // namespace vorerero::event
