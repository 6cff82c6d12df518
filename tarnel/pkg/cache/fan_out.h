// Running one call per node at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "pkg/base/sync.h"
#include "tarnel/pkg/cache/cache_node.h"
#include "tarnel/pkg/tarnel/worker.h"

namespace tarnel::cache::detail {

// Runs fn(i) for every node index at once on the reusable workers (the
// last on the calling thread) and waits for all.
inline void forEachNode(size_t nodes, const std::function<void(size_t)>& fn) { tarnel::detail::ForEach(nodes, fn); }

// Starts an operation on every node index from this thread (start(i, done)
// returns what CacheNode's start calls return) and waits until every one
// has called done; the outcomes in node order.
inline std::vector<vorerero::Error> startOnEveryNode(
    size_t nodes, const std::function<std::unique_ptr<Started>(size_t, DoneFunc)>& start) {
  std::vector<vorerero::Error> outcomes(nodes);
  std::vector<std::unique_ptr<Started>> calls(nodes);
  vorerero::WaitGroup running;
  running.Add(static_cast<int64_t>(nodes));
  for (size_t i = 0; i < nodes; ++i) {
    calls[i] = start(i, [&outcomes, &running, i](vorerero::Error e) {
      outcomes[i] = std::move(e);
      running.Done();  // notifies under its lock: the last touch of this frame
    });
  }
  running.Wait();
  return outcomes;  // the calls go before the outcomes are handed out
}

}  // namespace tarnel::cache::detail
