// The four forms in which console methods report a failure, and the fixed
// answers they share.
#pragma once

#include <initializer_list>
#include <string>

#include "cmd/errors/api_errors.h"
#include "cmd/errors/web_api_errors.h"
#include "pkg/base/error.h"
#include "pkg/iamsys/errors.h"

namespace vorerero::cmd::webrpc {

// Form 1: the web error mapping of err, the message naming params (bucket,
// object) for the rows that name them.
jsonRPCError fromError(const Error& err, std::initializer_list<std::string> params = {});
// Form 2: the S3 row of code as it is (status, description).
jsonRPCError fromCode(APIErrorCode code);
// Form 3: the row's description as a plain error through form 1 (500).
jsonRPCError internalForm(APIErrorCode code);
// Form 4: an IAM code; 164 is the access-denied answer.
jsonRPCError getJSON2FromIAMError(iamsys::APIErrorCode code);

// 403 "Access Denied.".
jsonRPCError accessDenied();
// 500 "We encountered an internal error, please try again.".
jsonRPCError internalError();

}  // namespace vorerero::cmd::webrpc
