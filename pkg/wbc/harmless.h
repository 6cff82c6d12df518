// Which cache cluster outcomes the cache's users count as success: an
// object at or above k shards is complete, only short of redundancy.
#pragma once

#include "pkg/base/error.h"

namespace vorerero::wbc {

// No error, ErrObjectDegraded or ErrObjectNoRedundancy.
bool IsHarmlessReadError(const Error& err);
bool IsHarmlessWriteError(const Error& err);
// No error, or a failure where every node that did not remove its shard
// answered NotFound. A node that is down or failed may still hold its
// shard, so ErrPartialRemove and ErrObjectUnavailable are not harmless:
// the removal must be tried again.
bool IsHarmlessRemoveError(const Error& err);
// A removal that reached the cluster and that some node did not confirm
// (ErrPartialRemove, ErrObjectUnavailable): what is left lies on nodes that
// the cache sweep lists once they answer.
bool IsUnconfirmedRemoveError(const Error& err);

}  // namespace vorerero::wbc
