// PUT with a copy source: the source is read through the object read chain
// without the read cache and written through the object write chain. An
// SSE-C source is read decrypted with the copy-source key and its plaintext
// written as new data.
#include <memory>
#include <optional>

#include "cmd/auth/authorization.h"
#include "cmd/copy_source.h"
#include "cmd/errors/api_error_mapping.h"
#include "cmd/errors/api_error_response.h"
#include "cmd/httprange.h"
#include "cmd/logger/logger.h"
#include "cmd/preconditions.h"
#include "cmd/put_obj_reader.h"
#include "cmd/request_limits.h"
#include "cmd/request_metadata.h"
#include "cmd/request_paths.h"
#include "cmd/response/api_response.h"
#include "cmd/s3api/conventions.h"
#include "cmd/s3api/object_request.h"
#include "cmd/s3api/put_object_headers.h"
#include "cmd/web_context.h"

namespace vorerero::cmd {

void vorereroHandlers::CopyObjectHandler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = newContext(r, w, "CopyObject");
  const std::string dstBucket = r.Vars["bucket"];
  const std::string dstObject = r.Vars["object"];

  if (APIErrorCode code = CheckRequestAuthType(ctx, r, "s3:PutObject", dstBucket, dstObject); code != ErrNone) {
    WriteErrorResponse(w, code, r.URL);
    return;
  }
  if (APIErrorCode code = unhonouredWriteHeaders(r, writeKind::object, true); code != ErrNone) {
    WriteErrorResponse(w, code, r.URL);
    return;
  }
  // A copy does not check its destination: a create-only or matching copy
  // is refused rather than let overwrite.
  if (r.Header.contains("If-None-Match") || r.Header.contains("If-Match")) {
    WriteErrorResponse(w, ErrNotImplemented, r.URL);
    return;
  }
  const BucketObjectVersion src = copySourceOf(r);
  if (src.bucket.empty() || src.object.empty()) {
    WriteErrorResponse(w, ErrInvalidCopySource, r.URL);
    return;
  }
  // A named version is read with the version right, as its GET asks.
  if (APIErrorCode code = CheckRequestAuthType(ctx, r, readAction(src.versionID), src.bucket, src.object);
      code != ErrNone) {
    WriteErrorResponse(w, code, r.URL);
    return;
  }
  Result<conf::VirtualBucket> srcVB = Bridge().GetBucket(ctx, src.bucket);
  Result<conf::VirtualBucket> dstVB = srcVB ? Bridge().GetBucket(ctx, dstBucket) : srcVB;
  if (!srcVB || !dstVB) {
    WriteErrorResponse(w, ErrNoSuchBucket, r.URL);
    return;
  }
  Result<std::shared_ptr<MiddlewareLayer>> source = newObjectReadChain(ctx, Services(), *srcVB, false);
  if (!source) {
    WriteErrorResponse(w, lowerLayerCode(source.error()), r.URL);
    return;
  }
  Result<std::shared_ptr<MiddlewareLayer>> dest = newObjectWriteChain(ctx, Services());
  if (!dest) {
    logger::LogIf(ctx, dest.error());
    WriteErrorResponse(w, ErrInternalError, r.URL);
    return;
  }

  const requestedRange rs = parseRangeHeader(ctx, http::HeaderGet(r.Header, "X-Amz-Copy-Source-Range"));
  if (rs.code != ErrNone) {
    WriteErrorResponse(w, rs.code, r.URL);
    return;
  }
  const HTTPRangeSpec* range = rs.get();

  const ObjectOptions srcOpts{.VersionID = src.versionID};
  // One look-up: the conditions are checked on the version the reader
  // reads (a range that version cannot satisfy is refused before reading),
  // so a write in between cannot slip another version's data past them.
  auto failed = std::make_shared<std::optional<ObjectInfo>>();
  ObjectOptions readOpts = srcOpts;
  readOpts.CheckCopyPrecondFn = copyPreconditionTest(r, failed);
  Result<std::unique_ptr<GetObjectReader>> reader =
      (*source)->GetObjectNInfo(ctx, *srcVB, src.object, range, r.Header, noLock, readOpts);
  if (!reader) {
    if (failed->has_value()) return writeCopyPreconditionFailed(ctx, w, r, **failed);
    WriteErrorResponse(w, lowerLayerCode(reader.error()), r.URL);
    return;
  }
  if ((*reader)->ObjInfo.IsDeleteMarker) {
    // A marker holds nothing to copy.
    WriteErrorResponse(w, src.versionID.empty() ? ErrNoSuchKey : ErrInvalidRequest, r.URL);
    return;
  }
  Result<copySourceRead> read = readCopySource(r.Header, (*reader)->ObjInfo);
  if (!read) {
    WriteErrorResponse(w, lowerLayerCode(read.error()), r.URL);
    return;
  }
  ObjectInfo& srcInfo = read->Info;
  if (!isMetadataDirectiveValid(r.Header)) {
    WriteErrorResponse(w, ErrInvalidMetadataDirective, r.URL);
    return;
  }
  // What the source reader delivers: the range's bytes, or all of them.
  Result<int64_t> length = GetLength(range, srcInfo.Size);
  if (!length) {
    WriteErrorResponse(w, ErrInvalidRange, r.URL);
    return;
  }
  if (*length >= globalMaxPartSize) {
    WriteErrorResponse(w, ErrEntityTooLarge, r.URL);
    return;
  }
  Result<Metadata> metadata = getCpObjMetadataFromHeader(ctx, r, srcInfo.UserDefined);
  if (!metadata) {
    WriteErrorResponse(w, lowerLayerCode(metadata.error()), r.URL);
    return;
  }
  Result<std::unique_ptr<hash::Reader>> hashed = hash::Reader::New(**reader, *length, "", "", *length);
  if (!hashed) {
    logger::LogIf(ctx, hashed.error());
    WriteErrorResponse(w, ErrInternalError, r.URL);
    return;
  }
  srcInfo.Reader = std::shared_ptr<hash::Reader>(std::move(*hashed));

  auto copy = [&]() -> Result<ObjectInfo> {
    if (range != nullptr || read->Decrypted) {
      // A part of the source is new data: the copy would link the whole
      // stored object, so the range is written as an upload of its own.
      // So is a decrypted source, whose stored bytes are ciphertext.
      PutObjReader data = NewPutObjReader(srcInfo.Reader, nullptr, "");
      return (*dest)->PutObject(
          ctx, *dstVB, dstObject, data,
          ObjectOptions{.UserDefined = std::move(*metadata), .Rollbacks = std::make_shared<Rollbacker>()});
    }
    return (*dest)->CopyObject(ctx, *srcVB, src.object, *dstVB, dstObject, srcInfo, srcOpts,
                               ObjectOptions{.UserDefined = std::move(*metadata)});
  };
  Result<ObjectInfo> copied = copy();
  if (!copied) {
    logger::LogIf(ctx, copied.error());
    WriteErrorResponse(w, lowerLayerCode(copied.error()), r.URL);
    return;
  }
  CopyObjectResponse response = generateCopyObjectResponse(copied->ETag, copied->ModTime);
  setPutObjHeaders(w, *copied, false);
  if (!srcInfo.VersionID.empty()) http::HeaderSet(w.Headers(), "X-Amz-Copy-Source-Version-Id", src.versionID);
  WriteSuccessResponseXML(w, encodeResponse(response));
}

}  // namespace vorerero::cmd
