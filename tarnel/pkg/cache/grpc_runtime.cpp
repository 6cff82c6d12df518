/*
 * Sets absl's process-wide handling of lock-order cycles to ignoring them.
 */
#include "tarnel/pkg/cache/grpc_runtime.h"

#include <absl/synchronization/mutex.h>

namespace tarnel::cache {

void TuneGrpcRuntime() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

}  // namespace tarnel::cache
