/*
 * Splits listen addresses, probes a port and turns a listen address into http or https URLs.
 * GetAPIEndpoints joins the pieces: it parses with splitHostPort and, when no host is named,
 * expands to the addresses of localIP4 in sortIPs order. checkPortAvailability stands apart and
 * takes only the port text, as splitHostPort returns it. No state is kept between calls.
 */
#include "cmd/startup/net_helpers.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace vorerero::startup {

std::optional<HostPort> splitHostPort(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  // The brackets are stripped, so "[::1]:9090" gives host "::1" and port "9090". An unbracketed
  // "::1:9090" is refused below, since its last colon could belong to the address.
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos || host.find(']') != std::string::npos) {
    return std::nullopt;
  }
  if (auto pct = host.find('%'); pct != std::string::npos) host = host.substr(0, pct);
  return HostPort{host, port};
}

Error checkPortAvailability(const std::string& port) {
  int p = std::atoi(port.c_str());
  // Each probe socket is closed before the next bind, so the probes don't collide with one
  // another.
  for (int family : {AF_INET6, AF_INET, AF_INET6}) {
    int fd = ::socket(family, SOCK_STREAM, 0);
    // A family the host can't open a socket for is skipped, not reported.
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    if (family == AF_INET6) {
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_port = htons(static_cast<uint16_t>(p));
      sa.sin6_addr = in6addr_any;
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } else {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(p));
      sa.sin_addr.s_addr = INADDR_ANY;
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    if (rc == 0) rc = ::listen(fd, 1);
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    if (rc != 0 && err == EADDRINUSE) {
      return errors::Errorf("listen tcp :{}: bind: address already in use", port);
    }
  }
  return {};
}

std::vector<std::string> sortIPs(std::vector<std::string> ips) {
  if (ips.size() <= 1) return ips;
  std::vector<std::string> names;
  std::vector<in_addr> addrs;
  for (const auto& ip : ips) {
    in_addr a{};
    if (::inet_pton(AF_INET, ip.c_str(), &a) == 1) {
      addrs.push_back(a);
    } else {
      names.push_back(ip);
    }
  }
  auto last = [](const in_addr& a) { return ntohl(a.s_addr) & 0xff; };
  auto loopback = [](const in_addr& a) { return ntohl(a.s_addr) == 0x7f000001; };
  std::sort(addrs.begin(), addrs.end(), [&](const in_addr& a, const in_addr& b) {
    if (loopback(a) != loopback(b)) return loopback(b);
    return last(a) > last(b);
  });
  for (const auto& a : addrs) {
    char buf[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    names.emplace_back(buf);
  }
  return names;
}

std::vector<std::string> localIP4() {
  // A set, so an address carried by two interfaces appears once.
  std::set<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    out.insert(buf);
  }
  ::freeifaddrs(list);
  return {out.begin(), out.end()};
}

std::vector<std::string> GetAPIEndpoints(const std::string& addr, bool tls) {
  auto hp = splitHostPort(addr);
  std::string scheme = tls ? "https" : "http";
  if (!hp) return {};
  std::vector<std::string> hosts;
  if (hp->host.empty()) {
    hosts = sortIPs(localIP4());
  } else {
    hosts = {hp->host};
  }
  std::vector<std::string> out;
  for (const auto& h : hosts) out.push_back(fmt::format("{}://{}:{}", scheme, h, hp->port));
  return out;
}

}  // namespace vorerero::startup
