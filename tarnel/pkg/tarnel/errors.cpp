/*
 * Defines one shared value for each fixed error, which comparison by identity relies on, and
 * formats the offending range into the error for invalid ranges.
 */
#include "tarnel/pkg/tarnel/errors.h"

namespace tarnel {

const vorerero::Error ErrOperationCanceled = vorerero::errors::New("tarnel: operation canceled");
const vorerero::Error ErrTooFewShards = vorerero::errors::New("tarnel: too few shards available for reconstruction");

vorerero::Error InvalidRangeError(Range r) {
  return vorerero::errors::Errorf("tarnel: invalid data range, range={}", r);
}

namespace detail {
const vorerero::Error errEndOfStream = vorerero::errors::New("EOF");
}  // namespace detail

}  // namespace tarnel
