/*
 * Hands the process logger a callback that reads the output settings stored behind the bridge each
 * time it is called; b is captured by reference and must outlive those calls.
 */
#include "cmd/bridge/init_logging.h"

#include "cmd/logger/init_logging.h"
#include "cmd/runtime/tables.h"

namespace vorerero::bridge {

void InitLogging(const Context& ctx, Bridge& b) {
  logger::InitLogging(
      ctx,
      [&b](const Context& c) -> Result<logger::OutputSettings> {
        VORERERO_TRY(Logging l, b.LogConfig(c));
        return logger::OutputSettings{.Console = l.Console.Enabled, .File = l.File.Enabled, .Path = l.File.Path};
      },
      logger::InitOptions{.DevelopmentBuild = cmd::kReleaseVersion == "DEVELOPMENT.CANDIDATE",
                          .BackgroundWrites = true});
}

}  // namespace vorerero::bridge
