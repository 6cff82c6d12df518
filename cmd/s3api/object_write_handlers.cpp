// PUT of an object: the body streams through the verifying reader into the
// object write chain, which lands it in the write-back cache.
#include "cmd/api_headers.h"
#include "cmd/auth/auth_type.h"
#include "cmd/auth/authorization.h"
#include "cmd/auth/signature_v4_utils.h"
#include "cmd/auth/streaming_signature_v4.h"
#include "cmd/errors/api_error_mapping.h"
#include "cmd/errors/api_error_response.h"
#include "cmd/errors/api_error_values.h"
#include "cmd/logger/logger.h"
#include "cmd/put_obj_reader.h"
#include "cmd/request_limits.h"
#include "cmd/request_metadata.h"
#include "cmd/response/api_response.h"
#include "cmd/s3api/conventions.h"
#include "cmd/s3api/object_request.h"
#include "cmd/s3api/put_object_headers.h"
#include "cmd/s3api/upload_body.h"
#include "cmd/web_context.h"
#include "pkg/base/encoding.h"

namespace vorerero::cmd {

// Settles what the headers can decide first, with authorization ahead of the rest, then looks up
// the bucket and the write chain, and opens the body only after that. Each refusal writes its own
// reply and returns, so a request refused on its headers never reaches the chain.
void vorereroHandlers::PutObjectHandler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = newContext(r, w, "PutObject");
  const std::string bucket = r.Vars["bucket"];
  const std::string object = r.Vars["object"];

  if (APIErrorCode code = CheckRequestAuthType(ctx, r, "s3:PutObject", bucket, object); code != ErrNone) {
    WriteErrorResponse(w, code, r.URL);
    return;
  }
  if (APIErrorCode code = unhonouredWriteHeaders(r, writeKind::object); code != ErrNone) {
    WriteErrorResponse(w, code, r.URL);
    return;
  }
  // No value means a condition that cannot be applied here; ignoring it would turn a conditional
  // write into an unconditional one.
  const std::optional<objectregistry::WriteCondition> condition = writeConditionOf(r);
  if (!condition) {
    WriteErrorResponse(w, ErrNotImplemented, r.URL);
    return;
  }
  // Nothing further down reads a copy source, so without this refusal the request's own body would
  // be stored instead of the copy asked for.
  if (r.Header.contains("X-Amz-Copy-Source")) {
    WriteErrorResponse(w, ErrInvalidCopySource, r.URL);
    return;
  }
  // An absent header passes, but one present without a value is refused, which also keeps front()
  // off an empty list.
  if (auto sc = r.Header.find("X-Amz-Storage-Class"); sc != r.Header.end()) {
    if (sc->second.empty() || !isValidStorageClassMeta(sc->second.front())) {
      WriteErrorResponse(w, ErrInvalidStorageClass, r.URL);
      return;
    }
  }
  // When contentMD5 returns nothing it has already written the reply.
  std::optional<std::string> md5 = contentMD5(ctx, w, r);
  if (!md5) return;
  Result<Metadata> metadata = extractMetadata(ctx, r);
  if (!metadata) {
    logger::LogIf(ctx, metadata.error());
    WriteErrorResponse(w, ErrInternalError, r.URL);
    return;
  }

  // Must run before the metadata is moved into the write options, or the transfer framing would be
  // stored as the object's encoding.
  dropChunkedCoding(r, *metadata);

  const AuthType authType = GetRequestAuthType(r);
  const uploadLength sized = uploadSize(r);
  if (sized.code != ErrNone) {
    WriteErrorResponse(w, sized.code, r.URL);
    return;
  }
  const int64_t size = sized.size;
  // Reached by a plain body of unknown length and by a chunked one without its decoded length.
  if (size == -1) {
    WriteErrorResponse(w, ErrMissingContentLength, r.URL);
    return;
  }
  // The limit is on the bytes sent, chunk framing included.
  if (r.ContentLength >= globalMaxPartSize) {
    WriteErrorResponse(w, ErrEntityTooLarge, r.URL);
    return;
  }

  Result<conf::VirtualBucket> vb = Bridge().GetBucket(ctx, bucket);
  if (!vb) {
    WriteErrorResponse(w, lowerLayerCode(vb.error()), r.URL);
    return;
  }
  Result<std::shared_ptr<MiddlewareLayer>> chain = newObjectWriteChain(ctx, Services());
  if (!chain) {
    logger::LogIf(ctx, chain.error());
    WriteErrorResponse(w, ErrInternalError, r.URL);
    return;
  }

  // body has to outlive the write: the verifying reader pulls from body.reader, and uploadFailure
  // asks that same reader what went wrong.
  uploadBody body = openUploadBody(r, authType);
  if (body.code != ErrNone) {
    if (body.code == ErrSignatureDoesNotMatch) logger::LogIf(ctx, errSignatureMismatch);
    WriteErrorResponse(w, body.code, r.URL);
    return;
  }
  Result<std::unique_ptr<hash::Reader>> hashed = newVerifyingReader(body, size, encoding::HexEncode(*md5));
  if (!hashed) {
    WriteErrorResponse(w, lowerLayerCode(hashed.error()), r.URL);
    return;
  }
  PutObjReader data = NewPutObjReader(std::shared_ptr<hash::Reader>(std::move(*hashed)), nullptr, "");

  Result<ObjectInfo> stored = (*chain)->PutObject(
      ctx, *vb, object, data,
      ObjectOptions{
          .UserDefined = std::move(*metadata), .Rollbacks = std::make_shared<Rollbacker>(), .Condition = *condition});
  if (!stored) {
    // A failed precondition is an ordinary answer to a conditional write, so it stays out of the
    // log.
    if (lowerLayerCode(stored.error()) != ErrPreconditionFailed) logger::LogIf(ctx, stored.error());
    writeErrorResponse(ctx, w, uploadFailure(body, stored.error()), r.URL, false);
    return;
  }
  setPutObjHeaders(w, *stored, false);
  setChecksumHeaders(w, stored->Checksum);
  if (Error err = setObjectHeaders(w, *stored, nullptr)) {
    WriteErrorResponse(w, lowerLayerCode(err), r.URL);
    return;
  }
  // Set after setObjectHeaders so that zero replaces a length written there: this reply has no
  // body.
  http::HeaderSet(w.Headers(), "Content-Length", "0");
  WriteSuccessResponseHeadersOnly(w);
}

}  // namespace vorerero::cmd
