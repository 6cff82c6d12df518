// Node: our cache node, a server of the Cache protocol that keeps each
// shard with its coder metadata on local disk. It answers a ranged read
// from the first byte of the stripe that holds the range's start, and an
// unknown key with NOT_FOUND on Read and InfoShard, a full volume with
// RESOURCE_EXHAUSTED, and a write once it has committed (and synced) the
// shard. Fault switches make it misbehave on purpose, for tests and for
// trying a cluster out by hand.
//
// Thread safety: all operations may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "pkg/base/error.h"
#include "tarnel/node/store.h"

namespace tarnel::node {

// The largest block the node streams: below the transport's default
// message size of 4 MiB, with room for the hashsum and the framing.
inline constexpr int32_t kMaxBlock = (4 << 20) - (64 << 10);

struct Faults {
  bool down = false;                  // every call fails with UNAVAILABLE
  int downCalls = 0;                  // the next this many calls fail as if down, the ones after go through
  std::set<std::string> failing;      // methods ("Read", "Write", ...) that fail with INTERNAL
  bool earlyClose = false;            // Read and WriteData streams end, status OK, after the first body
  bool dropWrites = false;            // WriteData takes every body and answers OK, storing nothing
  bool full = false;                  // WriteData fails as on a volume out of space
  bool corruptBody = false;           // Read bodies leave with one byte flipped after hashing
  bool headless = false;              // Read streams start with a body
  std::chrono::milliseconds slow{0};  // delay before every answer and every body
  std::optional<int32_t> shardBlock;  // answer Write with this block length, whatever it is
};

struct Options {
  std::string dir;                     // where shards are kept
  std::string listen = "127.0.0.1:0";  // port 0: a free one
  int32_t maxBlock = 1 << 20;          // 4096 .. kMaxBlock: the largest block stored and streamed
  bool sync = true;                    // false: commits do not wait for the disk (benchmarks only)
  // TLS, when certFile and keyFile are set; with clientCAFile clients must
  // present a certificate signed by it.
  std::string certFile, keyFile, clientCAFile;
};

class Node {
 public:
  static vorerero::Result<std::unique_ptr<Node>> Start(Options options);
  ~Node();

  // "127.0.0.1:<port>" (the listen host with the chosen port).
  std::string Address() const;
  void SetFaults(Faults faults);
  // Ends the server, cancelling calls in progress: the node is down for
  // real. Restart serves again on the same port.
  void Stop();
  vorerero::Error Restart();
  // Read and WriteData streams in progress.
  int64_t ActiveStreams() const;
  ShardStore& store();

  struct impl;

 private:
  explicit Node(std::unique_ptr<impl> i);
  std::unique_ptr<impl> impl_;
};

}  // namespace tarnel::node
