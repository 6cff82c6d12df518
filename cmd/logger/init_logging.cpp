/*
 * Builds a new set of outputs from settings read through a callback and installs them as the
 * process logger. Until the swap at the end, problems are reported to the logger being replaced.
 */
#include "cmd/logger/init_logging.h"

#include <atomic>

#include "cmd/logger/background_writer.h"
#include "cmd/logger/logger.h"

namespace vorerero::logger {

namespace {
std::atomic<bool> loggingInitialized{false};
std::atomic<bool> developmentLogging{false};
}  // namespace

// The acquire load pairs with the release store in InitLogging: a caller that sees true also sees
// the writes made before that store.
bool LoggingInitialized() { return loggingInitialized.load(std::memory_order_acquire); }

void InitLogging(const Context& ctx, const std::function<Result<OutputSettings>(const Context&)>& readSettings,
                 const InitOptions& opts) {
  processLogLevel().store(Level::Info);
  Encoding enc = Encoding::Production;
  // This reads what the previous call stored. With a development build and console output on, the
  // first call still uses Production and Info, the second Development and Debug.
  if (developmentLogging.load()) {
    enc = Encoding::Development;
    processLogLevel().store(Level::Debug);
  }
  OutputSettings settings;
  if (auto s = readSettings(ctx)) {
    settings = *s;
  } else {
    // settings keeps its defaults here, console and file both off, so only the websocket output is
    // built.
    ProcessLogger()->Error("Error reading logging config", {{"error", s.error().Message()}});
  }
  std::vector<std::shared_ptr<Output>> outputs;
  if (settings.Console) {
    outputs.push_back(opts.BackgroundWrites ? NewBackgroundConsoleOutput(enc, opts.ConsoleFD)
                                            : NewConsoleOutput(enc, opts.ConsoleFD));
  }
  if (settings.File) {
    if (settings.Path.empty()) {
      ProcessLogger()->Error("Unable to initialize file logger because no path specified in vorerero config", {});
    } else if (auto f = (opts.BackgroundWrites ? OpenBackgroundFileOutput(settings.Path, enc)
                                               : OpenFileOutput(settings.Path, enc))) {
      outputs.push_back(*f);
    } else {
      ProcessLogger()->Error("Unable to initialize file logger", {{"error", f.error().Message()}});
    }
  }
  loggingInitialized.store(true, std::memory_order_release);
  developmentLogging.store(opts.DevelopmentBuild && settings.Console);
  outputs.push_back(NewWebSocketOutput(enc));
  // What the previous outputs were handed goes out before the new ones
  // write (they may share the console).
  FlushBackgroundWriters();
  ReplaceProcessLogger(std::make_shared<OutputLogger>(std::move(outputs)));
}

}  // namespace vorerero::logger
