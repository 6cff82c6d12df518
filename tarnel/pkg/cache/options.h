// How the cluster client treats its nodes.
#pragma once

#include <chrono>
#include <cstdint>

namespace tarnel::cache {

inline constexpr std::chrono::milliseconds kDefaultNodeIdleTimeout{5000};

struct ClientOptions {
  // A node that takes no data and gives no answer for this long within one
  // call is given up for that call, as if it had refused the connection: a
  // write goes on degraded without it. Time spent waiting for the caller's
  // own data does not count.
  std::chrono::milliseconds NodeIdleTimeout = kDefaultNodeIdleTimeout;
  // The largest block written shards are cut into (4096 at least); a node
  // refuses blocks above its own limit (tarnel-node --block, 1 MiB by default).
  int32_t WriteBlock = 1 << 20;
};

}  // namespace tarnel::cache
