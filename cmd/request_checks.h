// Small tests of a request that the handler chain and the S3 layer share.
#pragma once

#include <string_view>

#include "pkg/http/request.h"

namespace vorerero::cmd {

// True when a "/"-separated component of path, trimmed of white space, is
// "." or ".." (path itself trimmed first; the empty path gives false).
bool hasBadPathComponent(std::string_view path);

// True when "User-Agent" contains "Mozilla" or the URL path contains
// "/vorerero/download/"; false for no request.
bool guessIsBrowserReq(const http::Request* r);

}  // namespace vorerero::cmd
