// The cache sweep: removes cluster objects that no record names. A key is
// removed only when no record named it on two passes at least the grace
// period apart, so that a write whose record is still being committed is
// never taken: the key of a write appears in a node's listing only once
// its shard is stored, and the record follows within any write's time.
//
//   SweepState state;  // carried from one pass to the next
//   auto pass = SweepCache(ctx, *client, named, state, limits);
//   state = pass->Next;
//
// Thread safety: a pass uses only its arguments; the client as documented.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/uuid.h"
#include "tarnel/pkg/cache/client.h"

namespace vorerero::wbc {

using SweepTime = std::chrono::system_clock::time_point;

// A listed key that no record named when it was first seen.
struct SweepCandidate {
  UUID Key;
  SweepTime FirstSeen;
  friend bool operator==(const SweepCandidate&, const SweepCandidate&) = default;
};

struct SweepState {
  UUID Cursor;  // the last key a pass looked at; nil: the first listed
  std::vector<SweepCandidate> Candidates;
};

struct SweepLimits {
  // Longer than any write takes from its shards being stored to its record
  // being committed.
  std::chrono::seconds Grace{3600};
  size_t ScanBatch = 5000;      // listed keys looked up per pass, after the cursor
  size_t MaxRemovals = 500;     // removals per pass
  size_t MaxCandidates = 2000;  // candidates carried to the next pass
};

struct SweepPass {
  SweepState Next;
  std::vector<UUID> Removed;
  // Removals some node did not confirm; the keys stay candidates.
  std::vector<std::pair<UUID, Error>> Failed;
  // The next pass should follow at once: the listing was not looked through
  // to its end, or removals were left for the limit.
  bool More = false;
};

struct SweepLookup {
  std::set<std::string> Named;  // the keys some record names
  SweepTime Now;                // the records' clock at the look-up
};

// Which of the keys (UUID text) some record names, in one look-up.
using NamedKeysFn = std::function<Result<SweepLookup>(const std::vector<std::string>& keys)>;

// One pass: lists every node, looks up the candidates still listed and the
// next ScanBatch listed keys after the cursor, removes the candidates that
// no record names and that were first seen Grace or longer before the
// look-up's Now, and makes candidates of the unnamed keys it looked up.
// Times are the records' clock, not the process's: a pass run by another
// process, or one whose clock jumped, measures the grace as the registry
// does. Fails, changing nothing, when no node lists or the look-up fails;
// keys only on a node that is down wait until it is back.
Result<SweepPass> SweepCache(const Context& ctx, const tarnel::cache::Client& client, const NamedKeysFn& named,
                             const SweepState& state, const SweepLimits& limits);

}  // namespace vorerero::wbc
