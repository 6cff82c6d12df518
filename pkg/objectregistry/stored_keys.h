// The names the registry keeps of stored data, as the cache sweep asks
// for them: every shard's backend key and every uploaded part's upstream
// ETag.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/objectregistry/registry.h"

namespace vorerero::objectregistry {

struct NamedKeys {
  std::set<std::string> Named;
  std::chrono::system_clock::time_point Now;  // the database's clock when it looked
};

// Which of the keys a segment shard (backend_key) or an uploaded part
// (upstream_etag) names, in any region and upload: one statement, an index
// probe per key.
Result<NamedKeys> NamedStoredKeys(const Context& ctx, const PgRegistry& reg, const std::vector<std::string>& keys);

}  // namespace vorerero::objectregistry
