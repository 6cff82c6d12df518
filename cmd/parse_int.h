// Decimal integers of query values and headers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorerero::cmd {

// A decimal with an optional sign ("+" or "-"), within int64; nothing for
// anything else (empty, other characters, overflow).
std::optional<int64_t> parseInt64(std::string_view v);

}  // namespace vorerero::cmd
