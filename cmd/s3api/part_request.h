// What the multipart handlers share: the upload and part a part request
// names, and the object write chain or the reply that it cannot be had.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cmd/errors/api_errors.h"
#include "cmd/middleware_layer.h"
#include "cmd/s3api/handlers.h"
#include "pkg/http/request.h"

namespace vorerero::cmd {

struct partTarget {
  std::string uploadID;
  int64_t partID = 0;
  APIErrorCode code = ErrNone;
};
// The query's "uploadId" and "partNumber": InvalidPart for a part number
// that is no number, InvalidMaxParts above 10000. Part 0 passes here.
partTarget getPartTarget(const http::Request& r);

// The object write chain over the write-back cache; null when it cannot be
// had, after the failure was logged and answered InternalError.
std::shared_ptr<MiddlewareLayer> writeChainOrReply(const Context& ctx, const s3Services& s, http::ResponseWriter& w,
                                                   const http::Request& r);

}  // namespace vorerero::cmd
