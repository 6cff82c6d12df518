/*
 * Defines the Swift client's fixed error values and maps an HTTP reply status to one of them.
 * statusError falls back to a swiftStatusError, which keeps status, method and path for its
 * message, when no fixed value fits.
 */
#include "cmd/gateway/swift/swift_client_errors.h"

#include <fmt/format.h>

namespace vorerero::cmd::swift {

const Error ErrBadRequest = errors::New("bad request");
const Error ErrAuthorizationFailed = errors::New("authorization failed");
const Error ErrForbidden = errors::New("operation forbidden");
const Error ErrContainerNotFound = errors::New("container not found");
const Error ErrObjectNotFound = errors::New("object not found");
const Error ErrTimeout = errors::New("timeout when reading or writing data");
const Error ErrContainerNotEmpty = errors::New("container not empty");
const Error ErrTooLargeObject = errors::New("too large object");
const Error ErrObjectCorrupted = errors::New("object corrupted");
const Error ErrNotModified = errors::New("not modified");
const Error ErrRateLimit = errors::New("rate limit");
const Error ErrTooManyRequests = errors::New("too many requests");

std::string swiftStatusError::Message() const {
  return fmt::format("swift: {} {} answered HTTP {}", Method, Path, StatusCode);
}

Error statusError(int status, bool object, const std::string& method, const std::string& path) {
  switch (status) {
    case 304:
      return ErrNotModified;
    case 400:
      return ErrBadRequest;
    case 401:
      return ErrAuthorizationFailed;
    case 403:
      return ErrForbidden;
    case 404:
      // Swift answers 404 for both kinds of resource, so the caller's flag decides which one is
      // reported missing.
      return object ? ErrObjectNotFound : ErrContainerNotFound;
    case 408:
      return ErrTimeout;
    case 409:
      // On a container a 409 is read as "still holds objects". That reading does not fit an object
      // request, so there the status, method and path are kept instead.
      return object ? Error(swiftStatusError{status, method, path}) : ErrContainerNotEmpty;
    case 413:
      return ErrTooLargeObject;
    case 422:
      return ErrObjectCorrupted;
    case 429:
      return ErrTooManyRequests;
    case 498:
      return ErrRateLimit;
    default:
      // A 500 on GET with path "/c/o" reads "swift: GET /c/o answered HTTP 500".
      return swiftStatusError{status, method, path};
  }
}

}  // namespace vorerero::cmd::swift
