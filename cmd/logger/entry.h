// Log levels, entries and their two encodings.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/logger/req_info.h"
#include "pkg/base/log.h"

namespace vorerero::logger {

// Lowest first.
enum class Level { Debug, Info, Warn, Error, DPanic, Panic, Fatal };

// "debug", "info", ...; upper-case in the development encoding.
std::string_view LevelName(Level l);

// The lowest level every output writes; shared by all loggers.
std::atomic<Level>& processLogLevel();

struct Entry {
  Level level = Level::Info;
  std::chrono::system_clock::time_point time;
  std::string_view message;
  const std::vector<LogField>* fields = nullptr;
};

// Production: lower-case levels and seconds since the epoch. Development:
// upper-case levels and ISO 8601 times with milliseconds and zone offset.
enum class Encoding { Production, Development };

// One JSON object and a line break: "level", "ts", "msg", then the fields.
std::string EncodeJSON(const Entry& e, Encoding enc);
// time TAB level TAB message [TAB fields as one JSON object], line break.
std::string EncodeConsole(const Entry& e, Encoding enc);

}  // namespace vorerero::logger
