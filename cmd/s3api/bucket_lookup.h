// What the bucket handlers share: the route's bucket name and the S3 code
// of a lower layer's error.
#pragma once

#include <string>

#include "cmd/api_error_mapping.h"
#include "pkg/http/request.h"

namespace vorerero::cmd {

// The route variable "bucket"; empty on the service routes.
inline std::string routeBucket(const http::Request& r) {
  auto it = r.Vars.find("bucket");
  return it == r.Vars.end() ? std::string() : it->second;
}

// The mapping with a context that carries no request information.
inline APIErrorCode codeOf(const Error& err) { return toAPIErrorCode(Context::Background(), err); }

}  // namespace vorerero::cmd
