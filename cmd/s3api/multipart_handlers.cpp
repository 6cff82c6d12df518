// Initiating a multipart upload, uploading a part and aborting an upload:
// the parts land in the write-back cache through the object write chain.
#include <fmt/format.h>

#include "cmd/auth/authorization.h"
#include "cmd/errors/api_error_response.h"
#include "cmd/logger/logger.h"
#include "cmd/put_obj_reader.h"
#include "cmd/request_limits.h"
#include "cmd/request_metadata.h"
#include "cmd/response/api_response.h"
#include "cmd/s3api/conventions.h"
#include "cmd/s3api/handlers.h"
#include "cmd/s3api/object_request.h"
#include "cmd/s3api/part_request.h"
#include "cmd/s3api/put_object_headers.h"
#include "cmd/s3api/upload_body.h"
#include "cmd/web_context.h"
#include "pkg/base/encoding.h"

namespace vorerero::cmd {

// Answers the requests that open a multipart upload, store one of its parts and drop it again.
// Each handler authorizes the caller first, then checks what headers and query alone can show,
// then looks up the bucket, and only then builds the chain that does the work. A step that fails
// writes its reply and returns at once, so a request gets one reply. The handlers keep nothing
// between requests: the upload ID returned by the first ties the later calls to the same upload,
// as their uploadId argument.
void vorereroHandlers::NewMultipartUploadHandler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = newContext(r, w, "NewMultipartUpload");
  const std::string bucket = routeVar(r, "bucket");
  const std::string object = routeVar(r, "object");
  if (APIErrorCode code = CheckRequestAuthType(ctx, r, "s3:PutObject", bucket, object); code != ErrNone) {
    return WriteErrorResponse(w, code, r.URL);
  }
  if (APIErrorCode code = unhonouredWriteHeaders(r, writeKind::object); code != ErrNone) {
    return WriteErrorResponse(w, code, r.URL);
  }
  // Tests for presence, not for a non-empty value: a storage class header sent empty is refused
  // too, where HeaderGet alone could not tell it from an absent one.
  if (r.Header.contains("X-Amz-Storage-Class") &&
      !isValidStorageClassMeta(http::HeaderGet(r.Header, "X-Amz-Storage-Class"))) {
    return WriteErrorResponse(w, ErrInvalidStorageClass, r.URL);
  }
  if (APIErrorCode code = checkMultipartChecksum(r); code != ErrNone) return WriteErrorResponse(w, code, r.URL);
  auto metadata = extractMetadata(ctx, r);
  // The cause goes to the log; the client sees just a generic internal error.
  if (!metadata) {
    logger::LogIf(ctx, metadata.error());
    return WriteErrorResponse(w, ErrInternalError, r.URL);
  }

  auto vb = Bridge().GetBucket(ctx, bucket);
  if (!vb) return writeErrorOf(w, r, vb.error());
  // On failure writeChainOrReply has already answered, so the bare return must not write a second
  // reply.
  auto chain = writeChainOrReply(ctx, Services(), w, r);
  if (!chain) return;
  // The metadata is moved into the options here and must not be read afterwards.
  auto uploadID = chain->NewMultipartUpload(
      ctx, *vb, object,
      ObjectOptions{.UserDefined = std::move(*metadata), .Rollbacks = std::make_shared<Rollbacker>()});
  if (!uploadID) return writeErrorOf(w, r, uploadID.error());
  // The reply names the algorithm as hash::Name spells it, not as the client did. The lookup is
  // dereferenced directly, so the checksum check above has to stay ahead of it.
  if (std::string alg = http::HeaderGet(r.Header, "X-Amz-Checksum-Algorithm"); !alg.empty()) {
    http::HeaderSet(w.Headers(), "X-Amz-Checksum-Algorithm",
                    std::string(hash::Name(*hash::ChecksumAlgorithmNamed(alg))));
  }
  WriteSuccessResponseXML(w, encodeResponse(generateInitiateMultipartUploadResponse(bucket, object, *uploadID)));
}

// Stores one part of an open upload. The body is opened last, after the size, the part number, the
// bucket and the chain have been settled, so a request refused on those grounds leaves it
// unopened.
void vorereroHandlers::PutObjectPartHandler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = newContext(r, w, "PutObjectPart");
  const std::string bucket = routeVar(r, "bucket");
  const std::string object = routeVar(r, "object");
  if (APIErrorCode code = CheckRequestAuthType(ctx, r, "s3:PutObject", bucket, object); code != ErrNone) {
    return WriteErrorResponse(w, code, r.URL);
  }
  // Checked as data, not as object: a part brings bytes, while the metadata of the object came
  // with the initiating request.
  if (APIErrorCode code = unhonouredWriteHeaders(r, writeKind::data); code != ErrNone) {
    return WriteErrorResponse(w, code, r.URL);
  }
  // A copy source that reaches this handler names no bucket and key.
  if (r.Header.contains("X-Amz-Copy-Source")) return WriteErrorResponse(w, ErrInvalidCopySource, r.URL);

  auto md5 = checkValidMD5(r.Header);
  if (!md5) return WriteErrorResponse(w, ErrInvalidDigest, r.URL);
  const std::string md5Hex = encoding::HexEncode(*md5);

  const AuthType authType = GetRequestAuthType(r);
  const uploadLength sized = uploadSize(r);
  if (sized.code != ErrNone) return WriteErrorResponse(w, sized.code, r.URL);
  const int64_t size = sized.size;
  // Here -1 means that the request gave no length. A negative decoded length, such as -2, has
  // already been refused through sized.code with an error of its own.
  if (size == -1) return WriteErrorResponse(w, ErrMissingContentLength, r.URL);
  if (isMaxAllowedPartSize(size)) return WriteErrorResponse(w, ErrEntityTooLarge, r.URL);
  partTarget target = getPartTarget(r);
  if (target.code != ErrNone) return WriteErrorResponse(w, target.code, r.URL);

  auto vb = Bridge().GetBucket(ctx, bucket);
  if (!vb) return writeErrorOf(w, r, vb.error());
  auto chain = writeChainOrReply(ctx, Services(), w, r);
  if (!chain) return;

  uploadBody body = openUploadBody(r, authType);
  if (body.code != ErrNone) return WriteErrorResponse(w, body.code, r.URL);
  // Size and MD5 are verified while the chain reads, so a mismatch comes back as the error of
  // PutObjectPart below, not from this call.
  auto hashed = newVerifyingReader(body, size, md5Hex);
  if (!hashed) return writeErrorOf(w, r, hashed.error());
  PutObjReader data = NewPutObjReader(std::shared_ptr<hash::Reader>(std::move(*hashed)), nullptr, "");

  auto part = chain->PutObjectPart(ctx, *vb, object, target.uploadID, target.partID, data,
                                   ObjectOptions{.Rollbacks = std::make_shared<Rollbacker>()});
  // The body is consulted along with the chain's error, so a fault met while reading it, such as a
  // bad chunk signature, can decide the reply.
  if (!part) return writeErrorResponse(ctx, w, uploadFailure(body, part.error()), r.URL, false);
  // ETags are held bare and quoted for the header; an empty one sends no header rather than a pair
  // of quotes.
  if (!part->ETag.empty()) http::HeaderSet(w.Headers(), "ETag", "\"" + part->ETag + "\"");
  setChecksumHeaders(w, part->Checksum);
  WriteSuccessResponseHeadersOnly(w);
}

// Drops an upload under its own action, s3:AbortMultipartUpload, and through a chain of its own.
// An unknown ID, or one already aborted, is answered with ErrNoSuchUpload.
void vorereroHandlers::AbortMultipartUploadHandler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = newContext(r, w, "AbortMultipartUpload");
  const std::string bucket = routeVar(r, "bucket");
  const std::string object = routeVar(r, "object");
  if (APIErrorCode code = CheckRequestAuthType(ctx, r, "s3:AbortMultipartUpload", bucket, object); code != ErrNone) {
    return WriteErrorResponse(w, code, r.URL);
  }
  // Taken whatever the other listing arguments hold: they play no part here.
  const std::string uploadID = http::ValuesGet(r.URL.Query(), "uploadId");

  auto vb = Bridge().GetBucket(ctx, bucket);
  if (!vb) return writeErrorOf(w, r, vb.error());
  // Unlike writeChainOrReply, this hands back an error without answering, so the reply is written
  // here.
  auto chain = newMultipartAbortChain(ctx, Services());
  if (!chain) {
    logger::LogIf(ctx, chain.error());
    return WriteErrorResponse(w, ErrInternalError, r.URL);
  }
  if (Error err = (*chain)->AbortMultipartUpload(ctx, *vb, object, uploadID, {})) return writeErrorOf(w, r, err);
  WriteSuccessNoContent(w);
}

}  // namespace vorerero::cmd
