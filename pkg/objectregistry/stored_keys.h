// The names the registry keeps of stored data, as the cache sweep asks
// for them: every shard's backend key and every uploaded part's upstream
// ETag.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/objectregistry/registry.h"

namespace vorerero::objectregistry {

// The keys that a segment shard (backend_key) or an uploaded part
// (upstream_etag) names, in any region and upload: one statement.
Result<std::set<std::string>> NamedStoredKeys(const Context& ctx, const PgRegistry& reg,
                                              const std::vector<std::string>& keys);

}  // namespace vorerero::objectregistry
