/*
 * Table test of originAllowed: an empty Origin passes, otherwise the host and port after the
 * scheme must equal the Host.
 */
#include "cmd/bridge/webio/websocket_handler.h"

#include <gtest/gtest.h>

namespace vorerero::bridge::webio {
namespace {

TEST(WebSocketOrigin, HostMustMatchTheRequest) {
  struct {
    const char* origin;
    const char* host;
    bool allowed;
  } cases[] = {
      {"", "a.example:9000", true},
      {"http://a.example:9000", "a.example:9000", true},
      {"https://A.Example:9000/page", "a.example:9000", true},
      {"http://a.example:9001", "a.example:9000", false},
      {"http://a.example", "a.example:9000", false},
      {"http://evil.example", "a.example", false},
      {"null", "a.example", false},
      {"a.example", "a.example", false},
  };
  // The pair is printed with a failure, since the loop reports the same source line for each row.
  for (const auto& c : cases) EXPECT_EQ(originAllowed(c.origin, c.host), c.allowed) << c.origin << " " << c.host;
}

}  // namespace
}  // namespace vorerero::bridge::webio
