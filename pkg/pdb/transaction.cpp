#include "pkg/pdb/transaction.h"

#include <cmath>
#include <memory>
#include <vector>

#include "pkg/base/random.h"
#include "pkg/pdb/pg_error.h"

namespace vorerero::pdb {

namespace {

using CallbackList = std::vector<std::function<void()>>;

// The callback list of one attempt; a shared_ptr because context values are
// immutable, the list is not.
const ContextKey<std::shared_ptr<CallbackList>> kCallbacksKey;

Result<Tx> createTransactionWithContext(const Context& ctx, const DB& db) {
  Context txctx = Context::WithValue(ctx, kCallbacksKey, std::make_shared<CallbackList>());
  // The BEGIN travels with the body's first statement.
  return db.Main().BeginDeferred(txctx);
}

// A deadlock victim is rolled back by the server like a serialization
// failure, and a new attempt usually finds the other transaction done.
bool RetryableState(const Error& err) {
  std::string code = SQLState(err);
  return code == kSerializationFailure || code == kDeadlockDetected;
}

bool RetryRequired(const Error& err) {
  return errors::As<TransactionRetryRequiredErr>(err) != nullptr || RetryableState(err);
}

double SecureRandom() { return static_cast<double>(random::Uint64() >> 11) * 0x1.0p-53; }

}  // namespace

Error RunTransactionWithRetry(const Context& ctx, const DB& db, bool serializable, const TxBody& body,
                              const RetryPolicy& policy) {
  for (int i = 0;; ++i) {
    if (i == kMaxTransactionAttempts)
      return errors::Errorf("hit max of {} DB retries, aborting", kMaxTransactionAttempts);
    VORERERO_TRY(Tx tx, createTransactionWithContext(ctx, db));
    if (serializable && db.flavor() != Flavor::kCockroachDB) {
      tx.Defer("SET TRANSACTION ISOLATION LEVEL SERIALIZABLE");
    }
    // An exception from the body unwinds through ~Tx, which rolls back.
    auto backOff = [&] {
      double r = policy.Random ? policy.Random() : SecureRandom();
      auto delay = std::chrono::milliseconds(static_cast<int64_t>((r + 0.5) * std::ldexp(1.0, i) * 100));
      if (policy.Sleep) {
        policy.Sleep(ctx, delay);
      } else {
        ctx.WaitFor(delay);
      }
    };
    if (Error err = body(tx)) {
      if (Error rb = tx.Rollback()) return rb;
      if (!RetryRequired(err)) return err;
      backOff();
      continue;
    }
    std::shared_ptr<CallbackList> callbacks = *tx.Ctx().Value(kCallbacksKey);
    if (Error err = tx.Commit()) {
      if (RetryableState(err)) continue;
      // A deferred statement's failure comes back from the COMMIT, mapped by
      // its caller: a request for another attempt waits as the body's would.
      if (!RetryRequired(err)) return err;
      backOff();
      continue;
    }
    for (const auto& fn : *callbacks) fn();
    return {};
  }
}

bool AddCallback(const Context& ctx, std::function<void()> fn) {
  const std::shared_ptr<CallbackList>* list = ctx.Value(kCallbacksKey);
  if (!list || !*list) return false;
  (*list)->push_back(std::move(fn));
  return true;
}

bool IsErrDuplicateKey(const Error& err) { return err.Message().find(kUniqueViolation) != std::string::npos; }

}  // namespace vorerero::pdb
