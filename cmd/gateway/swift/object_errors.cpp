/*
 * Translates the Swift client's fixed error values into the error types of the object layer,
 * filling in the bucket and object of the failed operation. Values are matched by identity, one
 * after another, and an error that matches none is passed on as it came.
 */
#include "cmd/gateway/swift/object_errors.h"

#include "cmd/errors/api_error_values.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/gateway/swift/swift_client_errors.h"

namespace vorerero::cmd::swift {

Error swiftToObjectError(const Error& err, std::string_view bucket, std::string_view object) {
  if (!err) return {};
  const std::string b(bucket);
  // An object name without a bucket is dropped: ("", "x") gives an ObjectNotFound with both names
  // empty.
  const std::string o = bucket.empty() ? std::string() : std::string(object);
  if (errors::Is(err, ErrTimeout)) return OperationTimedOut{};
  if (errors::Is(err, ErrContainerNotEmpty)) return BucketNotEmpty{.Bucket = b, .Object = {}};
  if (errors::Is(err, ErrForbidden)) return AccessDenied{};
  if (errors::Is(err, ErrAuthorizationFailed)) return errAuthenticationFailed;
  if (errors::Is(err, ErrTooLargeObject)) return PartTooBig{};
  if (errors::Is(err, ErrObjectNotFound)) return ObjectNotFound{.Bucket = b, .Object = o};
  if (errors::Is(err, ErrObjectCorrupted)) return InvalidETag{};
  if (errors::Is(err, ErrContainerNotFound)) return BucketNotFound{.Bucket = b, .Object = {}};
  if (errors::Is(err, ErrBadRequest)) return BucketNameInvalid{.Bucket = b, .Object = {}};
  return err;
}

}  // namespace vorerero::cmd::swift
