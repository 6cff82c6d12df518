// The S3 code of an upstream S3 error reply that broke off a stream.
#include "cmd/s3api/conventions.h"
#include "s3client/error_response.h"

namespace vorerero::cmd {

APIErrorCode errorResponseToAPIError(const Error& err) {
  const s3client::ErrorResponse* resp = s3client::AsErrorResponse(err);
  // Only the reply itself counts, not an error that wraps one: the record
  // has no cause, so a wrapper is recognised by the reply below it.
  const Error cause = err.Unwrap();
  if (resp == nullptr || s3client::AsErrorResponse(cause) != nullptr) return ErrInternalError;
  // A code word several rows share gives the first of them.
  for (const auto& [code, row] : apiErrorTable().Rows()) {
    if (row.Code == resp->Code) return code;
  }
  return ErrInternalError;
}

}  // namespace vorerero::cmd
