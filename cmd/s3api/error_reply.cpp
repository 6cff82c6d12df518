/*
 * Maps the error to its S3 code under a background context and writes that code's reply for the
 * request's URL.
 */
#include "cmd/s3api/error_reply.h"

#include "cmd/errors/api_error_mapping.h"
#include "cmd/errors/api_error_response.h"

namespace vorerero::cmd {

void writeErrorOf(http::ResponseWriter& w, const http::Request& r, const Error& err) {
  WriteErrorResponse(w, toAPIErrorCode(Context::Background(), err), r.URL);
}

}  // namespace vorerero::cmd
