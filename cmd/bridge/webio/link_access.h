// What the console's link endpoints share: the facts of a download token
// for the policy decision, and the web error reply of a row.
#pragma once

#include <string>
#include <string_view>

#include "cmd/errors/api_errors.h"
#include "pkg/base/error.h"
#include "pkg/http/request.h"
#include "pkg/iam/policy/policy.h"

namespace vorerero::bridge::webio {

// action on bucket for the token's issuer (the object is set per check);
// the token's error when it names no issuer.
// REQUIRES: the token was verified.
Result<iam::policy::Args> getIamArgsFromToken(std::string_view token, const std::string& action,
                                              const std::string& bucket);

// The status and description of the row of code as the whole reply.
void writeCode(http::ResponseWriter& w, cmd::APIErrorCode code);

}  // namespace vorerero::bridge::webio
