/*
 * Picks a request's client address, from the connection or, when the peer is on the trusted list,
 * from the proxy headers. GetSourceIP cuts the port off with hostPart, looks the host up and only
 * then reads a header, falling back to the peer. The list is shared by all requests and guarded by
 * one mutex.
 */
#include "pkg/handlers/forwarded.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string_view>

#include "pkg/base/ascii.h"

namespace vorerero::handlers {

namespace {

// The first "for=" value of a Forwarded header (RFC 7239), unquoted.
std::string forwardedFor(std::string_view v) {
  while (!v.empty()) {
    size_t sep = v.find_first_of(";,");
    std::string_view pair = ascii::TrimOWS(v.substr(0, sep));
    // Moving v on before the checks lets the continue below reach the next pair; after the last
    // pair v is empty and the loop ends.
    v = sep == std::string_view::npos ? std::string_view() : v.substr(sep + 1);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos || !ascii::EqualFold(ascii::TrimOWS(pair.substr(0, eq)), "for")) continue;
    std::string_view val = ascii::TrimOWS(pair.substr(eq + 1));
    if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
    return std::string(val);
  }
  return {};
}

// The host of "host:port", "[v6]:port" or a bare host.
std::string hostPart(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    return std::string(close == std::string_view::npos ? addr.substr(1) : addr.substr(1, close - 1));
  }
  size_t colon = addr.rfind(':');
  if (colon != std::string_view::npos && addr.find(':') == colon) return std::string(addr.substr(0, colon));
  return std::string(addr);
}

std::mutex trustedMu;  // guards trusted()
// The caller must hold trustedMu for as long as it uses the reference.
std::vector<std::string>& trusted() {
  static std::vector<std::string> hosts;
  return hosts;
}

bool trustedPeer(const std::string& host) {
  std::lock_guard lock(trustedMu);
  // Hosts are compared as exact text, so an entry must be spelled as hostPart returns it.
  return std::ranges::find(trusted(), host) != trusted().end();
}

}  // namespace

void SetTrustedProxies(std::vector<std::string> hosts) {
  std::lock_guard lock(trustedMu);
  trusted() = std::move(hosts);
}

std::string GetSourceIP(const http::Request& r) {
  std::string peer = hostPart(r.RemoteAddr);
  if (!trustedPeer(peer)) return peer;
  if (std::string xff = http::HeaderGet(r.Header, "X-Forwarded-For"); !xff.empty()) {
    std::string_view first = std::string_view(xff).substr(0, xff.find(','));
    return std::string(ascii::TrimOWS(first));
  }
  if (std::string real = http::HeaderGet(r.Header, "X-Real-IP"); !real.empty()) return real;
  if (std::string fwd = http::HeaderGet(r.Header, "Forwarded"); !fwd.empty()) {
    if (std::string f = forwardedFor(fwd); !f.empty()) return f;
  }
  return peer;
}

}  // namespace vorerero::handlers
