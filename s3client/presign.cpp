// URLs signed in advance for one request: GET, HEAD, PUT, or any method.
#include <chrono>

#include "s3client/client.h"
#include "s3client/pkg/s3utils/utils.h"

namespace s3client {

namespace {

// Whole seconds, cut toward zero; 1 second to 7 days.
Result<int64_t> isValidExpiry(std::chrono::nanoseconds expires) {
  // The cast drops the fraction before the limits are compared: 999 ms becomes 0 and is refused,
  // 1999 ms becomes 1, and 7 days plus 500 ms becomes 604800 and still passes.
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(expires).count();
  if (seconds < 1) return vorerero::Unexpected(errInvalidArgument("Expires cannot be lesser than 1 second."));
  if (seconds > 604800) return vorerero::Unexpected(errInvalidArgument("Expires cannot be greater than 7 days."));
  return seconds;
}

}  // namespace

// Common path of the four public methods: it checks method, bucket and expiry in that order, lets
// newRequest build and sign a request, and returns that request's URL without sending anything.
// The object name is not checked here, so a caller that needs one must check it first.
Result<http::URL> Client::presignURL(const Context& ctx, const std::string& method, const std::string& bucket,
                                     const std::string& object, std::chrono::nanoseconds expires,
                                     const http::Values& reqParams) {
  if (method.empty()) return vorerero::Unexpected(errInvalidArgument("method cannot be empty."));
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidBucketName(bucket));
  VORERERO_TRY(const int64_t seconds, isValidExpiry(expires));
  requestMetadata m;
  m.PresignURL = true;
  m.BucketName = bucket;
  m.ObjectName = object;
  // The caller's parameters go in before signing, so the signature covers them too.
  m.QueryValues = reqParams;
  m.Expires = seconds;
  VORERERO_TRY(http::Request req, newRequest(ctx, method, m));
  return req.Url;
}

Result<http::URL> Client::PresignedGetObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                             std::chrono::nanoseconds expires, const http::Values& reqParams) {
  // Checked ahead of presignURL, so a bad object name is reported before a bad bucket or expiry.
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidObjectName(object));
  return presignURL(ctx, "GET", bucket, object, expires, reqParams);
}

Result<http::URL> Client::PresignedHeadObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                              std::chrono::nanoseconds expires, const http::Values& reqParams) {
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidObjectName(object));
  return presignURL(ctx, "HEAD", bucket, object, expires, reqParams);
}

Result<http::URL> Client::PresignedPutObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                             std::chrono::nanoseconds expires) {
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidObjectName(object));
  return presignURL(ctx, "PUT", bucket, object, expires, {});
}

Result<http::URL> Client::Presign(const Context& ctx, const std::string& method, const std::string& bucket,
                                  const std::string& object, std::chrono::nanoseconds expires,
                                  const http::Values& reqParams) {
  // An empty object is let through on purpose of the bucket-level case: GET with the parameter
  // uploads gives a URL for the bucket itself.
  return presignURL(ctx, method, bucket, object, expires, reqParams);
}

}  // namespace s3client
