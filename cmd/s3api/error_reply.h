// The reply of a failed lower-layer call: the error as its S3 code.
#pragma once

#include "pkg/base/error.h"
#include "pkg/http/request.h"

namespace vorerero::cmd {

// The code is found without the request's information, as every handler
// maps the errors of the facade, the readers and the chains.
void writeErrorOf(http::ResponseWriter& w, const http::Request& r, const Error& err);

}  // namespace vorerero::cmd
