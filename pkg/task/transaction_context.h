// Scheduling inside a caller's database transaction: the task row is written
// on that transaction and the runner is woken after its commit.
#pragma once

#include "pkg/base/context.h"
#include "pkg/pdb/tx.h"

namespace vorerero::task {

// A context that carries the open transaction tx. REQUIRES: tx outlives
// every use of the context and is used by one thread at a time.
Context NewReuseTransactionContext(const Context& ctx, pdb::Tx& tx);

// The transaction carried by ctx, or null.
pdb::Tx* existingTransactionFromContext(const Context& ctx);

// Set by the runner on the context of a task's run. A task scheduled on it
// outside a caller's transaction is written as the runner's bookkeeping
// (without waiting for the WAL flush): the running task's own finish or
// follow-up is written after it, so a crash that loses the row loses that
// outcome too, and the task, which is idempotent, runs again and schedules
// it again.
inline const ContextKey<bool> kTaskRunKey;

}  // namespace vorerero::task
