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

}  // namespace vorerero::task
