/*
 * Sorts a backend client's error into one API error code by probing it for a decoded S3 reply,
 * then a failed request, then a bare network error; the first match decides, so the order of the
 * checks is part of the result.
 */
#include "cmd/bridge/router/backend_errors.h"

#include <string>

#include "pkg/base/context.h"
#include "pkg/base/net_error.h"
#include "s3client/error_response.h"
#include "s3client/transport.h"

namespace vorerero::bridge::router {

namespace {

cmd::APIErrorCode codeOfReply(const s3client::ErrorResponse& reply) {
  // Settled before the scan, so that another row with the same code word cannot win by coming
  // earlier in the table.
  if (reply.Code == cmd::getAPIError(cmd::ErrAccessDenied).Code) return cmd::ErrAccessDenied;
  for (const auto& [code, row] : cmd::apiErrorTable().Rows()) {
    if (row.Code == reply.Code) return code;
  }
  return cmd::ErrBadUpstream;
}

// The cause of a failed HTTP request, as either client reports it.
const Error* requestCause(const Error& err) {
  if (const auto* ue = errors::As<s3client::URLError>(err)) return &ue->Err;
  if (const auto* re = errors::As<net::RequestError>(err)) return &re->Err;
  return nullptr;
}

bool isTimeout(const Error& err) {
  if (errors::Is(err, ErrDeadlineExceeded)) return true;
  const std::string msg = err.Message();
  return msg.find("timeout") != std::string::npos || msg.find("timed out") != std::string::npos;
}

}  // namespace

cmd::APIErrorCode sdkErrorToObjectError(const Error& err) {
  if (!err) return cmd::ErrNone;
  if (const s3client::ErrorResponse* reply = s3client::AsErrorResponse(err)) return codeOfReply(*reply);
  if (const Error* cause = requestCause(err)) {
    const auto* op = errors::As<net::OpError>(*cause);
    // Only the cause's operation counts here: a dial that timed out is still ErrUpstreamConnect,
    // and a deadline inside a request gives ErrBadUpstream, not ErrUpstreamTimeout.
    return op && op->Op == "dial" ? cmd::ErrUpstreamConnect : cmd::ErrBadUpstream;
  }
  if (errors::As<net::OpError>(err)) return isTimeout(err) ? cmd::ErrUpstreamTimeout : cmd::ErrBadUpstream;
  return cmd::ErrUpstreamInternalError;
}

}  // namespace vorerero::bridge::router
