// Typed errors of network operations, so that callers can tell an
// unreachable peer from a refusal by its reply.
#pragma once

#include <string>

#include "pkg/base/error.h"

namespace vorerero::net {

// A failed network operation: Op is "dial", "read", "write", "lookup" (name
// resolution) or "unknown network"; Addr the peer.
struct OpError {
  std::string Op;
  std::string Addr;
  Error Err;
  std::string Message() const { return Op + " " + Addr + ": " + Err.Message(); }
  Error Unwrap() const { return Err; }
};

// The failure of an outgoing HTTP request as the HTTP client reports it
// (transport, TLS, timeout), not an error reply.
struct RequestError {
  std::string Method;
  std::string URL;
  Error Err;
  std::string Message() const { return Method + " \"" + URL + "\": " + Err.Message(); }
  Error Unwrap() const { return Err; }
};

}  // namespace vorerero::net
