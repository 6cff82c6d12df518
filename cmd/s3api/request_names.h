// The names and parameters an S3 request brings, checked before any
// decision is made on them: the decision and the handler then see one
// value, and that value reaches the registry whole.
#pragma once

#include <string_view>

#include "cmd/errors/api_errors.h"
#include "pkg/http/request.h"

namespace vorerero::cmd {

// ErrInvalidBucketName for a name holding NUL or bytes that are not UTF-8.
APIErrorCode checkBucketNameText(std::string_view bucket);
// ErrInvalidObjectKey for a key holding NUL or bytes that are not UTF-8;
// ErrKeyTooLong past maxObjectNameLength bytes.
APIErrorCode checkObjectKeyText(std::string_view key);
// ErrInvalidQueryText for NUL or bytes that are not UTF-8 (version ids,
// upload ids and other parameters that are not keys).
APIErrorCode checkParameterText(std::string_view text);

// The first refusal the request earns, ErrNone when none: a query
// parameter given more than once or not UTF-8 text; a header that a policy
// condition reads given more than once; the route's bucket or object; the
// copy source's bucket, key or version.
APIErrorCode checkRequestNames(const http::Request& r);

}  // namespace vorerero::cmd
