// The process's cache cluster client, set once by start-up, and whether
// the read cache is in use.
#pragma once

#include <atomic>
#include <memory>

#include "tarnel/pkg/cache/client.h"

namespace vorerero::wbc {

// Empty until start-up has built the client.
extern std::atomic<std::shared_ptr<tarnel::cache::Client>> ProcessClient;

// Set by start-up once the client exists and cache eviction is scheduled;
// never cleared.
extern std::atomic<bool> ReadCacheEnabled;

}  // namespace vorerero::wbc
