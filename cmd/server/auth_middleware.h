// The two authentication rows of the handler chain. Signatures and console
// tokens are not verified here yet: signed requests and tokens pass on;
// what no signature check can accept is refused now.
#pragma once

#include "pkg/http/request.h"

namespace vorerero::cmd {

// Credential mapping: POST form uploads answer MethodNotAllowed, an
// unrecognised "Authorization" scheme and an unsigned "Action" query
// AccessDenied.
http::Handler setVorereroAuthHandler(http::Handler next);
// Signature type: supported types, tokens and "Action" queries pass; any
// other scheme answers InvalidRequest.
http::Handler setAuthHandler(http::Handler next);

}  // namespace vorerero::cmd
