// Typed values of a loaded properties file, keyed by dotted paths
// ("secrets.vault.retryDelay"). A key without a default is required: its
// absence fails with "missing required key <key>".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/properties/properties.h"

namespace vorerero::properties {

// The text of key; def when absent, a failure when absent and def is none.
Result<std::string> String(const Properties& p, std::string_view key, std::optional<std::string> def = std::nullopt);
// Entries split at ";", each trimmed of white space, empty ones dropped.
Result<std::vector<std::string>> List(const Properties& p, std::string_view key,
                                      std::optional<std::vector<std::string>> def = std::nullopt);
// A decimal 64-bit integer; a value that does not parse fails.
Result<int64_t> Int64(const Properties& p, std::string_view key, std::optional<int64_t> def = std::nullopt);
// True for "1", "true", "yes" or "on" in any letter case, else false.
Result<bool> Bool(const Properties& p, std::string_view key, std::optional<bool> def = std::nullopt);

}  // namespace vorerero::properties
