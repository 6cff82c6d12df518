/*
 * Removes cluster keys that no record has named for the grace period. A pass merges the node
 * listings, keeps the earlier candidates that are still listed, takes a slice of further keys
 * after the cursor and looks up both groups at once. Removal starts only after that look-up, so a
 * failed listing or look-up leaves the cluster untouched. Nothing is kept between passes here: the
 * caller must hand the returned state to the next one.
 */
#include "pkg/wbc/sweep.h"

#include <map>

#include "pkg/wbc/harmless.h"

namespace vorerero::wbc {

namespace {

// The union of the nodes' listings; an error when no node answered.
Result<std::set<UUID>> listed(const Context& ctx, const tarnel::cache::Client& client) {
  tarnel::cache::Answers<std::vector<UUID>> answers = client.List(ctx);
  std::set<UUID> keys;
  bool any = false;
  for (const auto& slot : answers.Slots) {
    if (!slot) continue;
    any = true;
    keys.insert(slot->begin(), slot->end());
  }
  if (!any) return Unexpected(answers.Err ? answers.Err : errors::New("cache: no node listed its keys"));
  return keys;
}

}  // namespace

Result<SweepPass> SweepCache(const Context& ctx, const tarnel::cache::Client& client, const NamedKeysFn& named,
                             const SweepState& state, const SweepLimits& limits) {
  VORERERO_TRY(std::set<UUID> keys, listed(ctx, client));

  // A candidate that is no longer listed has gone by other means.
  std::map<UUID, SweepTime> candidates;
  for (const SweepCandidate& c : state.Candidates) {
    if (keys.contains(c.Key)) candidates.emplace(c.Key, c.FirstSeen);
  }
  SweepPass pass;
  std::vector<UUID> scanned;
  // upper_bound finds the next key even when the cursor's own key is gone by now.
  auto it = state.Cursor.IsNil() ? keys.begin() : keys.upper_bound(state.Cursor);
  for (; it != keys.end() && scanned.size() < limits.ScanBatch; ++it) {
    // Candidates are looked up anyway, so they do not use up the batch.
    if (!candidates.contains(*it)) scanned.push_back(*it);
  }
  pass.More = it != keys.end();
  // Reaching the end resets the cursor to nil, and the next pass starts over.
  pass.Next.Cursor = pass.More && !scanned.empty() ? scanned.back() : UUID();

  std::vector<std::string> lookup;
  lookup.reserve(candidates.size() + scanned.size());
  for (const auto& [key, seen] : candidates) lookup.push_back(key.String());
  for (const UUID& key : scanned) lookup.push_back(key.String());
  VORERERO_TRY(SweepLookup looked, named(lookup));
  const std::set<std::string>& recorded = looked.Named;
  const SweepTime now = looked.Now;

  for (const auto& [key, seen] : candidates) {
    if (recorded.contains(key.String())) continue;  // its record was committed meanwhile
    const bool due = now - seen >= limits.Grace;
    // Failed removals count towards the limit too. Only a due key that was not tried sets More; a
    // failed one waits for the next regular pass.
    if (due && pass.Removed.size() + pass.Failed.size() < limits.MaxRemovals && !ctx.Done()) {
      Error err = client.Remove(ctx, key);
      if (IsHarmlessRemoveError(err)) {
        pass.Removed.push_back(key);
        continue;
      }
      pass.Failed.emplace_back(key, std::move(err));
    } else if (due) {
      pass.More = true;
    }
    // The first-seen time is kept, so a failed or postponed key is still due next time instead of
    // starting a new grace period.
    pass.Next.Candidates.push_back({key, seen});
  }
  for (const UUID& key : scanned) {
    // Keys cut off here stay listed and are met again once the cursor has gone round.
    if (pass.Next.Candidates.size() >= limits.MaxCandidates) break;
    if (!recorded.contains(key.String())) pass.Next.Candidates.push_back({key, now});
  }
  return pass;
}

}  // namespace vorerero::wbc
