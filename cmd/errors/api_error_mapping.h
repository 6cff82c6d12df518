// Which row of the S3 API error table answers an error, and the reverse
// for backend clients: an upstream S3 error reply as an object-layer error.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cmd/errors/api_errors.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace vorerero::cmd {

// 0 for no error; otherwise, in order: a configuration error anywhere in
// the chain; a fixed error value (the value itself, not wrapped), which
// replaces the first; a record of the error's own type; an incomplete-body
// message; else defaultAPIErrorCode, and the error is logged with ctx's
// request information.
APIErrorCode toAPIErrorCode(const Context& ctx, const Error& err);

// The row of toAPIErrorCode (row 6 when the key has none). An "InternalError"
// row for an upstream error reply (S3, Google Cloud Storage, OSS, Azure)
// carries that reply's own code, message and status instead. No error gives
// the empty row.
APIError toAPIError(const Context& ctx, const Error& err);

// The fallback: an upstream S3 reply by its code word (one row: that row; two
// or more: ErrUnrecognized; none: 0), AccessDenied as 1, else 6.
APIErrorCode defaultAPIErrorCode(const Error& err);

// An upstream S3 error reply as an object-layer record. params: the bucket
// and, when exactly two are given, the object. An unreachable backend gives
// BackendDown; an error that is no reply, or a code without a rule, comes
// back unchanged.
Error ErrorRespToObjectError(const Error& err, std::span<const std::string> params = {});

}  // namespace vorerero::cmd
