// Completing a multipart upload. Joining the parts may take minutes, so the
// reply is kept alive with whitespace; after that the status is 200 and a
// failure is told by an Error document in the body.
#include <algorithm>

#include "cmd/auth/authorization.h"
#include "cmd/errors/api_error_response.h"
#include "cmd/logger/logger.h"
#include "cmd/preconditions.h"
#include "cmd/s3api/completion_reply.h"
#include "cmd/s3api/conventions.h"
#include "cmd/s3api/handlers.h"
#include "cmd/s3api/keep_alive.h"
#include "cmd/s3api/object_request.h"
#include "cmd/s3api/part_request.h"
#include "cmd/web_context.h"
#include "cmd/xml_decoder.h"

namespace vorerero::cmd {

namespace {

const Error errCompletionTooLarge =
    errors::New("the completion document is larger than any list of 10000 parts can be");

}  // namespace

void vorereroHandlers::CompleteMultipartUploadHandler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = newContext(r, w, "CompleteMultipartUpload");
  const std::string bucket = routeVar(r, "bucket");
  const std::string object = routeVar(r, "object");
  if (APIErrorCode code = CheckRequestAuthType(ctx, r, "s3:PutObject", bucket, object); code != ErrNone) {
    return WriteErrorResponse(w, code, r.URL);
  }
  if (APIErrorCode code = unhonouredWriteHeaders(r, writeKind::data); code != ErrNone) {
    return WriteErrorResponse(w, code, r.URL);
  }
  const std::optional<objectregistry::WriteCondition> condition = writeConditionOf(r);
  if (!condition) return WriteErrorResponse(w, ErrNotImplemented, r.URL);
  // Taken whatever the other listing arguments hold: they play no part here.
  const std::string uploadID = http::ValuesGet(r.URL.Query(), "uploadId");

  // Read with a bound: the document of 10000 parts is far below it, and the
  // body is held in memory whole.
  std::string body;
  if (r.Body) {
    io::LimitReader bounded(*r.Body, maxXMLRequestBody + 1);
    auto read = io::ReadAll(bounded);
    if (!read) {
      logger::LogIf(ctx, read.error());
      return WriteErrorResponse(w, ErrInternalError, r.URL);
    }
    body = std::move(*read);
  }
  if (static_cast<int64_t>(body.size()) > maxXMLRequestBody) {
    logger::LogIf(ctx, errCompletionTooLarge);
    return WriteErrorResponse(w, ErrMalformedXML, r.URL);
  }
  CompleteMultipartUpload doc;
  io::StringReader in(std::move(body));
  if (Error err = xmlDecoder(in, doc, 0)) {
    logger::LogIf(ctx, err);
    return WriteErrorResponse(w, ErrMalformedXML, r.URL);
  }
  if (doc.Parts.empty()) return WriteErrorResponse(w, ErrMalformedXML, r.URL);
  // Strictly ascending, as S3 wants: a part named twice would be stored twice.
  auto notAfter = [](const CompletePart& a, const CompletePart& b) { return !CompletedParts{}(a, b); };
  if (std::adjacent_find(doc.Parts.begin(), doc.Parts.end(), notAfter) != doc.Parts.end()) {
    return WriteErrorResponse(w, ErrInvalidPartOrder, r.URL);
  }
  for (CompletePart& p : doc.Parts) p.ETag = canonicalizeETag(p.ETag);

  auto vb = Bridge().GetBucket(ctx, bucket);
  if (!vb) return writeErrorOf(w, r, vb.error());
  auto chain = writeChainOrReply(ctx, Services(), w, r);
  if (!chain) return;

  whiteSpaceWriter ww(w);
  sendWhiteSpace keepAlive(ww);
  Result<ObjectInfo> done =
      chain->CompleteMultipartUpload(ctx, *vb, object, uploadID, doc.Parts, ObjectOptions{.Condition = *condition});
  const bool headerWritten = keepAlive.Receive();

  writeCompletionReply(ctx, ww, r, headerWritten, done, bucket, object);
}

}  // namespace vorerero::cmd
