// Logger: the structured log the database layer writes to (the migration
// runner's progress, the debug query log). The process adapts its own
// logger to it; tests record entries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorerero::pdb {

struct LogField {
  std::string Key;
  std::string Value;
};

// Thread safety: implementations must accept calls from any thread.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(std::string_view message, const std::vector<LogField>& fields) = 0;
  virtual void Info(std::string_view message, const std::vector<LogField>& fields) = 0;
};

}  // namespace vorerero::pdb
