// A part copied from another object: the source is read through the object
// read chain (without the read cache) and stored as an ordinary part, so the
// part lands in the write-back cache like an uploaded one. An SSE-C source
// is read decrypted with the copy-source key, just the range's packages.
#include <memory>
#include <optional>

#include "cmd/auth/authorization.h"
#include "cmd/copy_source.h"
#include "cmd/errors/api_error_response.h"
#include "cmd/httprange.h"
#include "cmd/logger/logger.h"
#include "cmd/preconditions.h"
#include "cmd/put_obj_reader.h"
#include "cmd/request_checks.h"
#include "cmd/request_limits.h"
#include "cmd/request_paths.h"
#include "cmd/response/api_response.h"
#include "cmd/s3api/conventions.h"
#include "cmd/s3api/handlers.h"
#include "cmd/s3api/object_request.h"
#include "cmd/s3api/part_request.h"
#include "cmd/web_context.h"

namespace vorerero::cmd {

void vorereroHandlers::CopyObjectPartHandler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = newContext(r, w, "CopyObjectPart");
  const std::string bucket = routeVar(r, "bucket");
  const std::string object = routeVar(r, "object");
  if (APIErrorCode code = CheckRequestAuthType(ctx, r, "s3:PutObject", bucket, object); code != ErrNone) {
    return WriteErrorResponse(w, code, r.URL);
  }
  if (APIErrorCode code = unhonouredWriteHeaders(r, writeKind::data, true); code != ErrNone) {
    return WriteErrorResponse(w, code, r.URL);
  }

  const BucketObjectVersion src = copySourceOf(r);
  if (src.bucket.empty() || src.object.empty()) return WriteErrorResponse(w, ErrInvalidCopySource, r.URL);
  // A named version is read with the version right, as its GET asks.
  if (APIErrorCode code = CheckRequestAuthType(ctx, r, readAction(src.versionID), src.bucket, src.object);
      code != ErrNone) {
    return WriteErrorResponse(w, code, r.URL);
  }

  partTarget target = getPartTarget(r);
  if (target.code != ErrNone) return WriteErrorResponse(w, target.code, r.URL);

  std::optional<HTTPRangeSpec> rs;
  if (const std::string range = http::HeaderGet(r.Header, "X-Amz-Copy-Source-Range"); !range.empty()) {
    auto parsed = parseCopyPartRangeSpec(range);
    if (!parsed) {
      logger::LogIf(ctx, parsed.error());
      return writeCopyPartErr(ctx, w, parsed.error(), r.URL, guessIsBrowserReq(&r));
    }
    rs = *parsed;
  }

  auto srcVB = Bridge().GetBucket(ctx, src.bucket);
  if (!srcVB) return writeErrorOf(w, r, srcVB.error());
  auto destVB = Bridge().GetBucket(ctx, bucket);
  if (!destVB) return writeErrorOf(w, r, destVB.error());

  auto reads = newObjectReadChain(ctx, Services(), *srcVB, false);
  if (!reads) return writeErrorOf(w, r, reads.error());
  // The conditions are checked on the version the reader reads.
  auto failed = std::make_shared<std::optional<ObjectInfo>>();
  auto source = (*reads)->GetObjectNInfo(
      ctx, *srcVB, src.object, rs ? &*rs : nullptr, r.Header, readLock,
      ObjectOptions{.CheckCopyPrecondFn = copyPreconditionTest(r, failed), .VersionID = src.versionID});
  if (!source) {
    if (failed->has_value()) return writeCopyPreconditionFailed(ctx, w, r, **failed);
    // A range that starts past the source's end.
    if (rs && source.error() == errInvalidRange) {
      return writeCopyPartErr(ctx, w, errRangeBeyondSource, r.URL, guessIsBrowserReq(&r));
    }
    return writeErrorOf(w, r, source.error());
  }
  const std::unique_ptr<GetObjectReader> reader = std::move(*source);
  // A delete marker has no bytes to copy; copying it would store an empty part.
  if (reader->ObjInfo.IsDeleteMarker) return WriteErrorResponse(w, ErrNoSuchKey, r.URL);
  auto read = readCopySource(r.Header, reader->ObjInfo);
  if (!read) return writeErrorOf(w, r, read.error());
  const ObjectInfo& srcInfo = read->Info;

  // The part holds the copied range, not the whole source.
  auto length = GetLength(rs ? &*rs : nullptr, srcInfo.Size);
  if (!length) return writeCopyPartErr(ctx, w, errRangeBeyondSource, r.URL, guessIsBrowserReq(&r));
  if (isMaxAllowedPartSize(*length)) return WriteErrorResponse(w, ErrEntityTooLarge, r.URL);

  auto hashed = hash::Reader::New(*reader, *length, "", "", *length);
  if (!hashed) return writeErrorOf(w, r, hashed.error());
  PutObjReader data = NewPutObjReader(std::shared_ptr<hash::Reader>(std::move(*hashed)), nullptr, "");

  auto chain = writeChainOrReply(ctx, Services(), w, r);
  if (!chain) return;
  auto part = chain->PutObjectPart(ctx, *destVB, object, target.uploadID, target.partID, data,
                                   ObjectOptions{.Rollbacks = std::make_shared<Rollbacker>()});
  if (!part) return writeErrorOf(w, r, part.error());

  if (!srcInfo.VersionID.empty()) http::HeaderSet(w.Headers(), "X-Amz-Copy-Source-Version-Id", src.versionID);
  WriteSuccessResponseXML(w, encodeResponse(generateCopyObjectPartResponse(part->ETag, part->LastModified)));
}

}  // namespace vorerero::cmd
