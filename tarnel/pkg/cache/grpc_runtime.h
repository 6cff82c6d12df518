// Process-wide settings of the gRPC runtime, shared by the cache client and
// the cache node.
#pragma once

namespace tarnel::cache {

// Turns absl's mutex deadlock detector off (Debian builds absl with it on):
// with it, every lock of every gRPC mutex also takes one process-wide lock
// and records lock order in a graph, which serialises all calls of a busy
// process. Safe to call any number of times, from any thread.
void TuneGrpcRuntime();

}  // namespace tarnel::cache
