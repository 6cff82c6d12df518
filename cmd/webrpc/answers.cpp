/*
 * Turns errors and error codes of three kinds into the one jsonRPCError answer; the fixed answers
 * and the special cases are built from fromError and fromCode.
 */
#include "cmd/webrpc/answers.h"

#include <fmt/format.h>

#include <vector>

namespace vorerero::cmd::webrpc {

jsonRPCError fromError(const Error& err, std::initializer_list<std::string> params) {
  std::vector<std::string> p(params);
  return toJSONError(err, p);
}

jsonRPCError fromCode(APIErrorCode code) {
  APIError row = getAPIError(code);
  return jsonRPCError{.Code = row.HTTPStatusCode, .Message = row.Description};
}

// Makes a fresh error from the description, so the row's own status is lost on purpose and only
// its text reaches the client.
jsonRPCError internalForm(APIErrorCode code) { return fromError(errors::New(getAPIError(code).Description)); }

jsonRPCError getJSON2FromIAMError(iamsys::APIErrorCode code) {
  // Taken first so that this refusal reads like accessDenied; other codes read "Code: Message".
  if (code == iamsys::code::kAccessDenied) return accessDenied();
  const iamsys::ErrorDescriptor& d = iamsys::GetDescriptor(code);
  return jsonRPCError{.Code = d.StatusCode, .Message = fmt::format("{}: {}", d.Code, d.Message)};
}

jsonRPCError accessDenied() { return fromCode(ErrAccessDenied); }
jsonRPCError internalError() { return fromCode(ErrInternalError); }

}  // namespace vorerero::cmd::webrpc
