// Request and response header fields as the object layer passes them on:
// the HTTP layer's header map (names compare without regard to case).
#pragma once

#include <map>
#include <string>

#include "pkg/http/header.h"

namespace vorerero::cmd {

using http::Header;
using http::HeaderGet;
using http::headerNameLess;

// An object's metadata (UserDefined, the encryption records): names are
// header names, so they compare without regard to case too, and removing
// a sensitive one cannot miss it for its spelling.
using Metadata = std::map<std::string, std::string, headerNameLess>;

}  // namespace vorerero::cmd
