#include "pkg/wbc/harmless.h"

#include "tarnel/pkg/cache/errors.h"

namespace vorerero::wbc {

namespace {

bool shortOfRedundancy(const Error& err) {
  return errors::Is(err, tarnel::cache::ErrObjectDegraded) || errors::Is(err, tarnel::cache::ErrObjectNoRedundancy);
}

}  // namespace

bool IsHarmlessReadError(const Error& err) { return !err || shortOfRedundancy(err); }

bool IsHarmlessWriteError(const Error& err) { return !err || shortOfRedundancy(err); }

bool IsHarmlessRemoveError(const Error& err) {
  return !err || shortOfRedundancy(err) || errors::Is(err, tarnel::cache::ErrObjectUnavailable) ||
         errors::Is(err, tarnel::cache::ErrPartialRemove);
}

}  // namespace vorerero::wbc
