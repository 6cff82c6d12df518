// Addresses: the host and port of the listen address, the port check, the
// host's IPv4 addresses in display order and the endpoint list.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace vorerero::startup {

struct HostPort {
  std::string host, port;
};
// Split at the last colon (a bracketed IPv6 host allowed), the host cut at
// a "%" zone; nullopt for a malformed address.
std::optional<HostPort> splitHostPort(const std::string& addr);

// Listens on the port over "tcp", "tcp4" and "tcp6": only "address already
// in use" fails it.
Error checkPortAvailability(const std::string& port);

// Non-IP entries first in their order, then IPv4 addresses by last octet,
// highest first, 127.0.0.1 last.
std::vector<std::string> sortIPs(std::vector<std::string> ips);
std::vector<std::string> localIP4();

// "http[s]://host:port" for the listen address; every local IPv4 address
// when it names no host.
std::vector<std::string> GetAPIEndpoints(const std::string& addr, bool tls);

}  // namespace vorerero::startup
