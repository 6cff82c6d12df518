// Duration texts: an optional sign, then numbers (each with an optional
// fraction) each followed by a unit among ns, us, \u00b5s, ms, s, m and h
// ("1h30m", "1.5s", "-2m"); "0" alone needs no unit.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace vorerero {

// nullopt when malformed or beyond 64-bit nanoseconds.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace vorerero
