// The reply to a request whose database (or another service it depends on)
// could not be reached or did not answer in time: nothing was decided, the
// client may retry. Its own header, so the code table's users need not
// change with it.
#pragma once

#include "cmd/errors/api_errors.h"

namespace vorerero::cmd {

// 503 ServiceUnavailable, with Retry-After.
inline constexpr APIErrorCode ErrServiceUnavailable = static_cast<APIErrorCode>(1200);

}  // namespace vorerero::cmd
