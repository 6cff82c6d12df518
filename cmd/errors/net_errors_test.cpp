/*
 * Runs isNetworkOrHostDown over an empty error, typed records both bare and wrapped, and plain
 * errors that only their text can identify.
 */
#include "cmd/errors/net_errors.h"

#include <gtest/gtest.h>

#include "pkg/base/net_error.h"

namespace vorerero::cmd {
namespace {

TEST(IsNetworkOrHostDown, Table) {
  struct Case {
    std::string name;
    Error err;
    bool want;
  };
  // Shared by the typed cases and the last one: inside an OpError or a RequestError the type alone
  // gives true, while on its own the text contains none of the searched phrases and gives false.
  const Error refused = errors::New("connect: connection refused");
  const std::vector<Case> cases = {
      {"none", Error(), false},
      {"dial", net::OpError{.Op = "dial", .Addr = "127.0.0.1:9", .Err = refused}, true},
      {"lookup wrapped",
       errors::Errorf("backend: {}", Error(net::OpError{.Op = "lookup", .Addr = "h", .Err = refused})), true},
      {"request", net::RequestError{.Method = "GET", .URL = "http://127.0.0.1:9/", .Err = refused}, true},
      {"i/o timeout text", errors::New("read tcp 127.0.0.1:1->127.0.0.1:2: i/o timeout"), true},
      {"tls", errors::New("net/http: TLS handshake timeout"), true},
      {"timed out", errors::New("dial tcp: connection timed out"), true},
      {"broken", errors::New("net/http: HTTP/1.x transport connection broken: EOF"), true},
      {"refused text only", refused, false},
  };
  for (const Case& c : cases) EXPECT_EQ(isNetworkOrHostDown(c.err), c.want) << c.name;
}

}  // namespace
}  // namespace vorerero::cmd
