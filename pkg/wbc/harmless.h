// Which cache cluster outcomes the cache's users count as success: an
// object at or above k shards is complete, only short of redundancy.
#pragma once

#include "pkg/base/error.h"

namespace vorerero::wbc {

// No error, ErrObjectDegraded or ErrObjectNoRedundancy.
bool IsHarmlessReadError(const Error& err);
bool IsHarmlessWriteError(const Error& err);
// Also ErrObjectUnavailable (nothing left to remove) and ErrPartialRemove;
// such a removal is not retried.
bool IsHarmlessRemoveError(const Error& err);

}  // namespace vorerero::wbc
