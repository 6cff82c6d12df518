// Request and response header fields as the object layer passes them on:
// the HTTP layer's header map (names compare without regard to case).
#pragma once

#include "pkg/http/header.h"

namespace vorerero::cmd {

using http::Header;
using http::HeaderGet;
using http::headerNameLess;

}  // namespace vorerero::cmd
