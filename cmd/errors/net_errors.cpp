/*
 * Classifies an error by type first, and builds and searches its message only when no network
 * record is found.
 */
#include "cmd/errors/net_errors.h"

#include <array>
#include <string_view>

#include "pkg/base/net_error.h"

namespace vorerero::cmd {

bool isNetworkOrHostDown(const Error& err) {
  if (!err) return false;
  if (errors::As<net::OpError>(err) || errors::As<net::RequestError>(err)) return true;
  static constexpr std::array<std::string_view, 4> texts = {
      "TLS handshake timeout", "i/o timeout", "connection timed out", "HTTP/1.x transport connection broken"};
  const std::string msg = err.Message();
  for (std::string_view t : texts) {
    // The match is case-sensitive and may start anywhere, so text around the phrase does not
    // matter.
    if (msg.find(t) != std::string::npos) return true;
  }
  return false;
}

}  // namespace vorerero::cmd
