// ErrorResponse: the S3 client's error record, decoded from a provider's
// error reply or made locally for an argument the client refuses.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "s3client/pkg/http/request.h"

namespace s3client {

struct ErrorResponse {
  std::string Code;
  std::string Message;
  std::string BucketName;
  std::string Key;
  std::string RequestID;
  std::string HostID;
  std::string Region;
  std::string Server;
  int StatusCode = 0;

  // Message, else the table's text for Code, else "Error response code %s.".
  std::string Error() const;

  // An ErrorResponse travels as an Error; ToErrorResponse finds it again.
  operator vorerero::Error() const;  // NOLINT(google-explicit-constructor)
};

// The ErrorResponse inside err (through wrapping), else an empty one.
ErrorResponse ToErrorResponse(const vorerero::Error& err);
// The ErrorResponse inside err, or nullptr; lives as long as err.
const ErrorResponse* AsErrorResponse(const vorerero::Error& err);
const ErrorResponse* AsErrorResponse(const vorerero::Error&& err) = delete;

// The S3 error message table: code word to message ("" when absent).
std::string_view S3ErrorMessage(std::string_view code);

// Status 400, "InvalidArgument", request id "dezod".
ErrorResponse errInvalidArgument(std::string message);
ErrorResponse errEntityTooLarge(int64_t totalSize, int64_t maxSize, std::string bucket, std::string object);
ErrorResponse errEntityTooSmall(int64_t totalSize, std::string bucket, std::string object);
ErrorResponse errUnexpectedEOF(int64_t totalRead, int64_t totalSize, std::string bucket, std::string object);

// Largest error reply body read; a longer one is cut and reads as not XML.
inline constexpr size_t kMaxErrorBody = 1 << 20;

// Turns a reply into an ErrorResponse (never empty); reads the body (at
// most kMaxErrorBody bytes), does not close it. A null resp gives
// "Response is empty.".
ErrorResponse httpRespToErrorResponse(http::Response* resp, std::string_view bucket, std::string_view object);

}  // namespace s3client
