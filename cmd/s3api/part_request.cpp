/*
 * Reads the target of a part request from its query and builds the write chain for the multipart
 * handlers, which must check the result before going on.
 */
#include "cmd/s3api/part_request.h"

#include "cmd/errors/api_error_response.h"
#include "cmd/logger/logger.h"
#include "cmd/parse_int.h"
#include "cmd/request_limits.h"
#include "cmd/s3api/conventions.h"

namespace vorerero::cmd {

// On a refusal uploadID stays empty and partID 0, so code has to be checked before either is used.
partTarget getPartTarget(const http::Request& r) {
  const http::Values query = r.URL.Query();
  auto partID = parseInt64(http::ValuesGet(query, "partNumber"));
  if (!partID) return {.code = ErrInvalidPart};
  if (isMaxPartID(*partID)) return {.code = ErrInvalidMaxParts};
  return {.uploadID = http::ValuesGet(query, "uploadId"), .partID = *partID};
}

std::shared_ptr<MiddlewareLayer> writeChainOrReply(const Context& ctx, const s3Services& s, http::ResponseWriter& w,
                                                   const http::Request& r) {
  auto chain = newObjectWriteChain(ctx, s);
  // A null return means the reply is already written; the caller only returns.
  if (chain) return *chain;
  logger::LogIf(ctx, chain.error());
  WriteErrorResponse(w, ErrInternalError, r.URL);
  return nullptr;
}

}  // namespace vorerero::cmd
