#include "cmd/logger/logger.h"

#include <atomic>
#include <ctime>

#include "cmd/logger/init_logging.h"

namespace vorerero::logger {

namespace {

std::atomic<std::shared_ptr<Logger>>& processLoggerSlot() {
  static std::atomic<std::shared_ptr<Logger>> slot{
      std::make_shared<OutputLogger>(std::vector<std::shared_ptr<Output>>{NewConsoleOutput(Encoding::Production, 2)})};
  return slot;
}

class forwardingLogger final : public Logger {
 public:
  void Debug(std::string_view m, const std::vector<LogField>& f) override { ProcessLogger()->Debug(m, f); }
  void Info(std::string_view m, const std::vector<LogField>& f) override { ProcessLogger()->Info(m, f); }
  void Error(std::string_view m, const std::vector<LogField>& f) override { ProcessLogger()->Error(m, f); }
};

}  // namespace

void OutputLogger::Log(Level level, std::string_view message, const std::vector<LogField>& fields) {
  if (level < processLogLevel().load(std::memory_order_relaxed)) return;
  Entry e{.level = level, .time = std::chrono::system_clock::now(), .message = message, .fields = &fields};
  for (const auto& o : outputs_) o->Write(o->json() ? EncodeJSON(e, o->encoding()) : EncodeConsole(e, o->encoding()));
}

namespace {

// Moves after every replacement. A thread that has logged holds the
// previous logger until it next asks for the process logger. Each thread keeps the logger it last read
// with the generation it read it under, so that a read is a load of this
// counter rather than of the shared slot (a lock every logging thread
// contends on).
std::atomic<uint64_t> loggerGeneration{1};

struct cachedLogger {
  uint64_t generation = 0;
  std::shared_ptr<Logger> logger;
};
thread_local cachedLogger threadLogger;

const std::shared_ptr<Logger>& currentLogger() {
  const uint64_t g = loggerGeneration.load(std::memory_order_acquire);
  if (threadLogger.generation != g) {
    threadLogger.logger = processLoggerSlot().load(std::memory_order_acquire);
    threadLogger.generation = g;
  }
  return threadLogger.logger;
}

}  // namespace

std::shared_ptr<Logger> ProcessLogger() { return currentLogger(); }

void ReplaceProcessLogger(std::shared_ptr<Logger> l) {
  processLoggerSlot().store(std::move(l), std::memory_order_release);
  loggerGeneration.fetch_add(1, std::memory_order_acq_rel);
  (void)currentLogger();  // this thread lets go of the old one now
}

std::shared_ptr<Logger> Default() {
  static const std::shared_ptr<Logger> instance = std::make_shared<forwardingLogger>();
  return instance;
}

std::string RequestText(const ReqInfo& info) {
  std::string out = "API=" + (info.API.empty() ? std::string("SYSTEM") : info.API);
  if (!info.BucketName.empty()) out += " Bucket=" + info.BucketName;
  if (!info.ObjectName.empty()) out += " Object=" + info.ObjectName;
  return out;
}

void LogIf(const Context& ctx, const vorerero::Error& err) {
  if (!err) return;
  std::string text = err.Message();
  if (text == "disk not found" || !LoggingInitialized()) return;
  std::shared_ptr<ReqInfo> info = FindReqInfo(ctx);
  if (!info) info = std::make_shared<ReqInfo>(ReqInfo{.API = "SYSTEM"});
  std::vector<LogField> fields;
  if (!info->RequestID.empty()) fields.push_back({"RequestID", info->RequestID});
  std::vector<KeyVal> tags = info->GetTags();
  for (auto it = tags.rbegin(); it != tags.rend(); ++it) {
    if (it->Key == "backendName") {
      fields.push_back({"Node", it->Val});
      break;
    }
  }
  ProcessLogger()->Error(GetCurrentTimestamp() + " - " + text + " " + RequestText(*info), fields);
}

std::string GetCurrentTimestamp() {
  // Made once a second per thread: localtime_r takes the C library's
  // time-zone lock, which every request's log lines would contend on.
  thread_local std::time_t madeFor = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != madeFor) {
    std::tm local{};
    localtime_r(&now, &local);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%H:%M:%S %Z %m/%d/%Y", &local);
    text.assign(buf, n);
    madeFor = now;
  }
  return text;
}

// Without a copy of the pointer: the thread's own reference keeps it.
void Info(const std::string& message, const std::vector<LogField>& fields) { currentLogger()->Info(message, fields); }

void Error(const std::string& message, const std::vector<LogField>& fields) { currentLogger()->Error(message, fields); }

}  // namespace vorerero::logger
