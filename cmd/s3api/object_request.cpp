#include "cmd/s3api/object_request.h"

#include "cmd/api_error_mapping.h"
#include "cmd/api_error_response.h"
#include "cmd/logger/logger.h"
#include "cmd/request_limits.h"

namespace vorerero::cmd {

APIErrorCode lowerLayerCode(const Error& err) { return toAPIErrorCode(Context::Background(), err); }

requestedRange parseRangeHeader(const Context& ctx, const std::string& value) {
  if (value.empty()) return {};
  Result<HTTPRangeSpec> parsed = parseRequestRangeSpec(value);
  if (parsed) return {.spec = *parsed};
  if (parsed.error() == errInvalidRange) return {.code = ErrInvalidRange};
  // Not a byte range: S3 serves the whole object.
  logger::LogIf(ctx, parsed.error());
  return {};
}

BucketObjectVersion copySourceOf(const http::Request& r) {
  const std::string raw = http::HeaderGet(r.Header, "X-Amz-Copy-Source");
  std::string decoded;
  return path2BucketAndObject(http::QueryUnescape(raw, decoded) ? decoded : raw);
}

std::optional<std::string> contentMD5(const Context& ctx, http::ResponseWriter& w, const http::Request& r) {
  Result<std::string> md5 = checkValidMD5(r.Header);
  if (md5) return *md5;
  logger::LogIf(ctx, md5.error());
  WriteErrorResponse(w, ErrInvalidDigest, r.URL);
  return std::nullopt;
}

}  // namespace vorerero::cmd
