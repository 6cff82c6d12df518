// The fixed error values of the streaming coder, compared by identity.
#pragma once

#include <string_view>

#include "pkg/base/error.h"
#include "tarnel/pkg/tarnel/range.h"

namespace tarnel {

// The context of an encoding or a reconstruction ended.
extern const vorerero::Error ErrOperationCanceled;
// Fewer than k shard streams can still deliver a stripe.
extern const vorerero::Error ErrTooFewShards;

// "tarnel: invalid data range, range={start end}".
vorerero::Error InvalidRangeError(Range r);

namespace detail {
// The end of a queued stream: readers report it as 0 bytes.
extern const vorerero::Error errEndOfStream;
}  // namespace detail

}  // namespace tarnel
