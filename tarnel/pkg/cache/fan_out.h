// Running one call per node at once.
#pragma once

#include <cstddef>
#include <thread>
#include <vector>

namespace tarnel::cache::detail {

// Runs fn(i) for every node index on its own thread and waits for all.
template <class Fn>
void forEachNode(size_t nodes, Fn&& fn) {
  std::vector<std::jthread> workers;
  workers.reserve(nodes);
  for (size_t i = 0; i < nodes; ++i) workers.emplace_back([&fn, i] { fn(i); });
}

}  // namespace tarnel::cache::detail
