// The process logger, LogIf and the free logging functions.
//
// One structured log for the whole process: packages log through Logger
// (Default() in the process, a recording one in tests) or through the free
// functions. The process logger is replaced as a whole by InitLogging; a
// reader sees the old or the new one, never a mix. Secrets never go into a
// field.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/logger/entry.h"
#include "cmd/logger/output.h"
#include "cmd/logger/req_info.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"

namespace vorerero::logger {

// The interface lives in the core kit; these names stay for existing users.
using Logger = ::vorerero::Logger;
using LogField = ::vorerero::LogField;

// A logger writing each entry at or above processLogLevel() to every output
// in turn (no name, no calling location, no stack traces).
class OutputLogger final : public Logger {
 public:
  explicit OutputLogger(std::vector<std::shared_ptr<Output>> outputs) : outputs_(std::move(outputs)) {}
  void Log(Level level, std::string_view message, const std::vector<LogField>& fields);
  void Debug(std::string_view m, const std::vector<LogField>& f) override { Log(Level::Debug, m, f); }
  void Info(std::string_view m, const std::vector<LogField>& f) override { Log(Level::Info, m, f); }
  void Error(std::string_view m, const std::vector<LogField>& f) override { Log(Level::Error, m, f); }

 private:
  std::vector<std::shared_ptr<Output>> outputs_;
};

// The current process logger. Until the first InitLogging it writes the
// console form to standard error, so start-up failures stay visible.
std::shared_ptr<Logger> ProcessLogger();
// Swaps the process logger atomically. The previous one (and a file it
// writes) lives until its last user drops it.
void ReplaceProcessLogger(std::shared_ptr<Logger> l);

// A logger that always forwards to the current process logger: safe to keep.
std::shared_ptr<Logger> Default();

// Whether InitLogging has run; LogIf writes nothing before.
bool LoggingInitialized();

// The request text of LogIf: "API=X[ Bucket=b][ Object=o]".
std::string RequestText(const ReqInfo& info);

// Logs err at error level as "<clock> - <error> <request text>" with the
// fields RequestID and Node (the last "backendName" tag). Nothing for no
// error, for "disk not found" or before InitLogging.
void LogIf(const Context& ctx, const vorerero::Error& err);

// "15:04:05 MST 01/02/2006" in local time.
std::string GetCurrentTimestamp();

// Log through the process logger.
void Info(const std::string& message, const std::vector<LogField>& fields = {});
void Error(const std::string& message, const std::vector<LogField>& fields = {});

}  // namespace vorerero::logger
