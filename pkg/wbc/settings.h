// The cache cluster settings of the configuration file's "cache" group and
// the process's cache cluster client built from them.
#pragma once

#include <memory>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/wbc/cache_config.h"
#include "tarnel/pkg/cache/client.h"

namespace vorerero::wbc {

// Checks the settings without reading a file or dialling a node; the
// first failed check as a plain error. Beyond the shard counts and the
// node list it refuses what the coder cannot serve (no parity without
// obfuscated shards, obfuscated shards with one data shard) and a partial
// TLS configuration, which would otherwise fall back to plaintext.
Error ValidateCacheConfig(const BrxCacheConfig& c);

// The client over a Kolvi plugin of the settings' geometry and profile
// (letter case ignored), with mutual TLS when certFile, keyFile and caFile
// are given. ctx is the one the nodes are dialled under.
// REQUIRES: ValidateCacheConfig(c) succeeded.
Result<std::shared_ptr<tarnel::cache::Client>> NewTarnelClient(const Context& ctx, const BrxCacheConfig& c);

}  // namespace vorerero::wbc
