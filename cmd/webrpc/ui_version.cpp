/*
 * Hands out the build stamp the build passes in as a macro, held in one string.
 */
#include "cmd/webrpc/ui_version.h"

#ifndef VORERERO_CONSOLE_BUILD_STAMP
#error "VORERERO_CONSOLE_BUILD_STAMP is set by the build"
#endif

namespace vorerero::cmd::webrpc {

// Built on the first call; the reference stays valid until the process ends.
const std::string& uiVersion() {
  static const std::string stamp = VORERERO_CONSOLE_BUILD_STAMP;
  return stamp;
}

}  // namespace vorerero::cmd::webrpc
