// The body of an object or part upload as its signature covers it: a
// streaming upload is read through the chunk-verifying reader, a V4-signed
// one carries the payload hash its signature names.
#pragma once

#include <memory>
#include <string>

#include "cmd/api_errors.h"
#include "cmd/auth/auth_type.h"
#include "pkg/base/error.h"
#include "pkg/base/io.h"
#include "pkg/http/request.h"

namespace vorerero::cmd {

struct uploadBody {
  // What the verifying reader reads; never null when code is ErrNone.
  std::shared_ptr<io::Reader> reader;
  // The SHA-256 the body must have, in hex; empty for none.
  std::string sha256Hex;
  // Why the chunk-verifying reader could not be set up.
  APIErrorCode code = ErrNone;
};
uploadBody openUploadBody(http::Request& r, AuthType authType);

// The size of the upload's payload: the Content-Length, or for a streaming
// upload its "X-Amz-Decoded-Content-Length". A decoded length that is no
// number, or negative, is an error: it would leave the body unbounded.
Result<int64_t> uploadSize(const http::Request& r, AuthType authType);

}  // namespace vorerero::cmd
