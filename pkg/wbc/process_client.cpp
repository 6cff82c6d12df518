/*
 * Defines the process-wide atomics: the client starts null, the flag false.
 */
#include "pkg/wbc/process_client.h"

namespace vorerero::wbc {

std::atomic<std::shared_ptr<tarnel::cache::Client>> ProcessClient;
std::atomic<bool> ReadCacheEnabled{false};

}  // namespace vorerero::wbc
