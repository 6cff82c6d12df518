// The web console's own, shorter error mapping: JSON-RPC error objects and
// the plain-text replies of its upload and download endpoints.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "cmd/errors/api_errors.h"
#include "pkg/base/error.h"
#include "pkg/http/request.h"

namespace vorerero::cmd {

// A JSON-RPC 2.0 error object.
struct jsonRPCError {
  int64_t Code = 0;
  std::string Message;
  std::optional<std::string> Data;  // JSON text; none here
};

// The row of err: an APIError as it is, some fixed values and records with
// their own rows or messages, else "InternalError" with err's message (and a
// log line). REQUIRES: err is not empty.
APIError toWebAPIError(const Error& err);

// The row as a JSON-RPC error (message = description, code = status);
// for a missing bucket or key, disabled access or an invalid bucket name
// named by params (bucket, then object), a message naming them.
jsonRPCError toJSONError(const Error& err, std::span<const std::string> params = {});

// The row's status, then its description as the whole body.
void writeWebErrorResponse(http::ResponseWriter& w, const Error& err);

}  // namespace vorerero::cmd
