#include "pkg/wbc/harmless.h"

#include "tarnel/pkg/cache/errors.h"

namespace vorerero::wbc {

namespace {

bool shortOfRedundancy(const Error& err) {
  return errors::Is(err, tarnel::cache::ErrObjectDegraded) || errors::Is(err, tarnel::cache::ErrObjectNoRedundancy);
}

bool notFound(const Error& err) {
  const auto* rpc = errors::As<tarnel::cache::RpcError>(err);
  return rpc != nullptr && rpc->code == tarnel::cache::Code::kNotFound;
}

}  // namespace

bool IsHarmlessReadError(const Error& err) { return !err || shortOfRedundancy(err); }

bool IsHarmlessWriteError(const Error& err) { return !err || shortOfRedundancy(err); }

bool IsHarmlessRemoveError(const Error& err) {
  if (!err) return true;
  // A node that did not confirm may still hold its shard: only one that
  // answered it has none counts as removed.
  const auto* nodes = errors::As<tarnel::cache::NodesError>(err);
  if (nodes == nullptr) return false;
  for (const Error& e : nodes->Errors) {
    if (e && !notFound(e)) return false;
  }
  return true;
}

bool IsUnconfirmedRemoveError(const Error& err) {
  return errors::Is(err, tarnel::cache::ErrPartialRemove) || errors::Is(err, tarnel::cache::ErrObjectUnavailable);
}

}  // namespace vorerero::wbc
