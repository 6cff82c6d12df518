// Finding the configuration file: the command-line option `conf` (short
// `c`; "-c path", "--conf=path", ...), else the environment variable
// VORERERO_CONFIG. Every other option is ignored.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace vorerero::properties {

// The value of the conf/c option in args (without the program name), or
// nullopt when absent. The last occurrence wins.
std::optional<std::string> ConfigFlag(std::span<const std::string> args);

// The process's own arguments after the program name (from
// /proc/self/cmdline); empty when they cannot be read.
std::vector<std::string> ProcessArguments();

// The option's value, else VORERERO_CONFIG, trimmed of spaces; "" when
// neither gives one.
std::string ConfigFilePath(std::span<const std::string> args);

}  // namespace vorerero::properties
