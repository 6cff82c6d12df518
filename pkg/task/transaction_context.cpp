/*
 * Carries a caller's open transaction through a Context as a bare, unowned pointer, stored and
 * looked up under one file-local key.
 */
#include "pkg/task/transaction_context.h"

namespace vorerero::task {

namespace {
const ContextKey<pdb::Tx*> contextKey;
}

Context NewReuseTransactionContext(const Context& ctx, pdb::Tx& tx) {
  return Context::WithValue<pdb::Tx*>(ctx, contextKey, &tx);
}

pdb::Tx* existingTransactionFromContext(const Context& ctx) {
  pdb::Tx* const* tx = ctx.Value(contextKey);
  return tx ? *tx : nullptr;
}

}  // namespace vorerero::task
