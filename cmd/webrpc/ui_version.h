// The build stamp of the console bundle (UTC, ISO 8601), returned as
// "uiVersion" by the console's methods.
#pragma once

#include <string>

namespace vorerero::cmd::webrpc {

const std::string& uiVersion();

}  // namespace vorerero::cmd::webrpc
