// The administrator check of the console's administration methods.
// Thread safety: any thread; it keeps no state.
#pragma once

#include <optional>

#include "cmd/errors/web_api_errors.h"
#include "pkg/base/context.h"
#include "pkg/http/request.h"

namespace vorerero::cmd::webrpc {

// Empty when the caller passes the login check and its console token names
// an administrator; else the answer: the login check's row, or 403 "Access
// Denied." (a request signed with keys, even the administrator's, has no
// console token and is refused).
std::optional<jsonRPCError> refuseUnlessAdministrator(const Context& ctx, http::Request& r);

}  // namespace vorerero::cmd::webrpc
