// Running one call per node at once.
#pragma once

#include <cstddef>
#include <functional>

#include "tarnel/pkg/tarnel/worker.h"

namespace tarnel::cache::detail {

// Runs fn(i) for every node index at once on the reusable workers (the
// last on the calling thread) and waits for all.
inline void forEachNode(size_t nodes, const std::function<void(size_t)>& fn) { tarnel::detail::ForEach(nodes, fn); }

}  // namespace tarnel::cache::detail
