// The client address of a request, as proxies in front of the server report
// it.
#pragma once

#include <string>
#include <vector>

#include "pkg/http/request.h"

namespace vorerero::handlers {

// The client's address. When the connection comes from a trusted proxy:
// the first entry of "X-Forwarded-For", else "X-Real-IP", else the "for"
// value of "Forwarded", else the host part of the connection's address.
// From any other peer the forwarding headers are ignored, so a client
// cannot choose the address that policies (aws:SourceIp) see.
std::string GetSourceIP(const http::Request& r);

// The proxies whose forwarding headers are believed, as host addresses
// ("10.0.0.1", "::1"); none by default. Thread safety: any thread.
void SetTrustedProxies(std::vector<std::string> hosts);

}  // namespace vorerero::handlers
