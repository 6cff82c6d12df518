// Building the process logger from the stored log settings.
#pragma once

#include <functional>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace vorerero::logger {

struct OutputSettings {
  bool Console = false;
  bool File = false;
  std::string Path;
};

struct InitOptions {
  // The release is a development build: the next rebuild with console
  // output uses the development encoding and the debug level.
  bool DevelopmentBuild = false;
  int ConsoleFD = 1;  // standard output
  // Console and file lines are written by a thread of their own
  // (BackgroundWriter), off the callers' path.
  bool BackgroundWrites = false;
};

// (Re)builds the process logger: console (when enabled), file (when enabled
// and it opens), and always the websocket output, in that order. Problems
// with the settings or the file are logged to the logger current at that
// moment and leave that output out. The swap is atomic; the previous file
// closes when its last writer is done.
void InitLogging(const Context& ctx, const std::function<Result<OutputSettings>(const Context&)>& readSettings,
                 const InitOptions& opts = {});

}  // namespace vorerero::logger
