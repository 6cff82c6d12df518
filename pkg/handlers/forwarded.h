// The client address of a request, as proxies in front of the server report
// it.
#pragma once

#include <string>

#include "pkg/http/request.h"

namespace vorerero::handlers {

// The first entry of "X-Forwarded-For", else "X-Real-IP", else the "for"
// value of "Forwarded", else the host part of the connection's address.
// The forwarding headers are taken as sent: only log with it until the
// server knows which proxies to trust.
std::string GetSourceIP(const http::Request& r);

}  // namespace vorerero::handlers
