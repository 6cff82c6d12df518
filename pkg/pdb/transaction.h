// RunTransactionWithRetry: runs a body in a transaction and reruns the whole
// transaction on a serialization failure; post-commit callbacks.
#pragma once

#include <chrono>
#include <functional>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/pdb/db.h"

namespace vorerero::pdb {

// Returned by a body (possibly wrapped) to ask for another attempt,
// whatever Err is.
struct TransactionRetryRequiredErr {
  Error Err;
  std::string Message() const { return "transaction retry required for error : " + Err.Message(); }
  Error Unwrap() const { return Err; }
};

using TxBody = std::function<Error(Tx&)>;

// The waits between attempts; tests replace them so they need not sleep.
struct RetryPolicy {
  // Waits d (or until ctx ends). Default: ctx.WaitFor(d).
  std::function<void(const Context& ctx, std::chrono::milliseconds d)> Sleep;
  // A uniform random number in [0, 1). Default: the secure random source.
  std::function<double()> Random;
};

inline constexpr int kMaxTransactionAttempts = 10;

// Runs body in a new transaction, at most 10 attempts. With serializable
// set (and a server other than CockroachDB, which always is) the
// transaction runs at SERIALIZABLE isolation. An attempt is repeated when
// the body returns a TransactionRetryRequiredErr, a 40001 serialization
// failure or a 40P01 deadlock (after a rollback and a wait of
// (r + 0.5) * 2^i * 100 ms, also when a statement deferred to the COMMIT
// asks for another attempt), or when COMMIT fails with 40001 or 40P01 (at
// once). The BEGIN (and the isolation level) go with the body's first
// statement. Any other failure is returned
// unchanged, ErrTxRolledBack among them (the body returned success after a
// failed statement, so COMMIT rolled back). After ten failed attempts: "hit max of 10 DB retries,
// aborting". On success the callbacks added by the committing attempt run
// in order on this thread; those of failed attempts never run.
//
// The body runs with tx.Ctx(), derived from ctx. Thread safety: any number
// of threads may call this at once.
Error RunTransactionWithRetry(const Context& ctx, const DB& db, bool serializable, const TxBody& body,
                              const RetryPolicy& policy = {});

// Registers fn to run after the commit of the transaction whose context is
// ctx (tx.Ctx()). False, and nothing registered, when ctx does not come from
// RunTransactionWithRetry. REQUIRES: called on the thread running the body.
bool AddCallback(const Context& ctx, std::function<void()> fn);

// True when err's text contains "23505" (a unique violation).
bool IsErrDuplicateKey(const Error& err);

}  // namespace vorerero::pdb
