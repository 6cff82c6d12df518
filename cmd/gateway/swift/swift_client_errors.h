// The Swift client's error values. Each status the gateway tells apart has
// one fixed value, compared by identity (errors::Is); any other reply
// outside 2xx is a swiftStatusError carrying its status.
#pragma once

#include <string>

#include "pkg/base/error.h"

namespace vorerero::cmd::swift {

extern const Error ErrBadRequest;           // 400
extern const Error ErrAuthorizationFailed;  // 401
extern const Error ErrForbidden;            // 403
extern const Error ErrContainerNotFound;    // 404 on a container
extern const Error ErrObjectNotFound;       // 404 on an object
extern const Error ErrTimeout;              // 408
extern const Error ErrContainerNotEmpty;    // 409 on a container delete
extern const Error ErrTooLargeObject;       // 413
extern const Error ErrObjectCorrupted;      // 422, or a hash that does not match
extern const Error ErrNotModified;          // 304
extern const Error ErrRateLimit;            // 498
extern const Error ErrTooManyRequests;      // 429

struct swiftStatusError {
  int StatusCode = 0;
  std::string Method;
  std::string Path;
  std::string Message() const;
};

// The error value of a reply status; object: the request named an object.
Error statusError(int status, bool object, const std::string& method, const std::string& path);

}  // namespace vorerero::cmd::swift
