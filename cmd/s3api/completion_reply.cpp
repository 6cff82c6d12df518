/*
 * Writes the final answer of a multipart completion in one of two forms, depending on whether
 * keep-alive whitespace has already been sent. Before that, status and headers are still open and
 * the usual reply writers do the work. Afterwards only the body can carry the outcome, so the XML
 * document is appended without its declaration.
 */
#include "cmd/s3api/completion_reply.h"

#include "cmd/api_headers.h"
#include "cmd/errors/api_error_mapping.h"
#include "cmd/errors/api_error_response.h"
#include "cmd/fs_paths.h"
#include "cmd/response/api_response.h"
#include "cmd/response/xml_writer.h"
#include "cmd/s3api/put_object_headers.h"

namespace vorerero::cmd {

namespace {

// An XML declaration is allowed only at the very start of a document; after leading whitespace it
// would make the reply malformed. Text that does not begin with it is returned unchanged.
std::string withoutDeclaration(std::string doc) {
  if (doc.starts_with(xmlHeader)) doc.erase(0, xmlHeader.size());
  return doc;
}

// The error document appended to a 200 reply that whitespace has begun. The
// retry hint cannot reach the client any more; it is set all the same.
void writeLateError(const Context& ctx, http::ResponseWriter& w, const http::Request& r, const APIError& err) {
  if (err.Code == "SlowDown") http::HeaderSet(w.Headers(), "Retry-After", "120");
  const http::Header& h = w.Headers();
  // The request and deployment ids are taken from the reply's own headers, so the document repeats
  // what the headers hold.
  APIErrorResponse doc = getAPIErrorResponse(ctx, err, r.URL.Path, http::HeaderGet(h, "x-amz-request-id"),
                                             http::HeaderGet(h, "x-vorerero-deployment-id"));
  const std::string body = withoutDeclaration(encodeResponse(doc));
  setCommonHeaders(w);
  http::HeaderSet(w.Headers(), "Content-Type", std::string(mimeXML));
  (void)w.Write(body);
  (void)w.Flush();
}

}  // namespace

void writeCompletionReply(const Context& ctx, whiteSpaceWriter& w, const http::Request& r, bool headerWritten,
                          const Result<ObjectInfo>& done, const std::string& bucket, const std::string& object) {
  if (!done) {
    const APIErrorCode code = toAPIErrorCode(Context::Background(), done.error());
    // The status can no longer change, so the error has to travel in the body.
    if (headerWritten) return writeLateError(ctx, w, r, getAPIError(code));
    return WriteErrorResponse(w, code, r.URL);
  }
  CompleteMultipartUploadResponse doc =
      generateCompleteMultpartUploadResponse(bucket, object, cleanPath(r.URL.Path), done->ETag);
  doc.Checksum = done->Checksum;
  const std::string reply = encodeResponse(doc);
  // Set before the body is written, since headers go out no later than the first body bytes.
  setPutObjHeaders(w, *done, false);
  WriteSuccessResponseXML(w, headerWritten ? withoutDeclaration(reply) : reply);
}

}  // namespace vorerero::cmd
