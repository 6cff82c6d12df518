#pragma once

#include "pkg/base/error.h"

namespace vorerero::cmd {

// True when err says the backend could not be reached: a network operation
// or an outgoing request failed (net::OpError, net::RequestError anywhere in
// the chain), or the text reports a TLS handshake timeout, an I/O timeout, a
// connection that timed out or a broken HTTP/1.x transport connection.
bool isNetworkOrHostDown(const Error& err);

}  // namespace vorerero::cmd
