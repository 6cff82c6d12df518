// The S3 API error code of a backend client's failure, so that callers can
// tell a provider's refusal from a backend that cannot be reached.
#pragma once

#include "cmd/errors/api_errors.h"
#include "pkg/base/error.h"

namespace vorerero::bridge::router {

// In order: none -> 0; an S3 error reply with AccessDenied's code word -> 1;
// another reply -> a table row with its code word, else 1025; a failed HTTP
// request whose cause is a failed dial -> 1027, any other failed request ->
// 1025; another network error -> 1026 for a time-out, else 1025; anything
// else -> 1024.
cmd::APIErrorCode sdkErrorToObjectError(const Error& err);

}  // namespace vorerero::bridge::router
