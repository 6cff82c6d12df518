// The web console's live channel: GET /vorerero/ws upgraded to a websocket
// whose first message is the console login token; a verified subscriber
// goes to the process's hub.
#pragma once

#include <string_view>

#include "pkg/http/request.h"

namespace vorerero::bridge::webio {

// The route's handler. Returns once the handshake is answered (at most its
// deadline, 10 s); the token message is then read on the connection's event
// loop (10 s, 4 KiB) and verified on a thread of its own.
void WebSocketHandler(http::ResponseWriter& w, http::Request& r);

// The websocket servers' default origin rule: no Origin, or one whose host
// (and port) equals the request's Host, compared without regard to case.
bool originAllowed(std::string_view origin, std::string_view host);

// Whether a console login token still verifies now (signature, times).
bool consoleTokenValid(const std::string& token);
// Whether a console login token's user is an administrator now (false for
// a token that does not verify). Reads the identity store.
bool consoleTokenIsAdmin(const std::string& token);

}  // namespace vorerero::bridge::webio
