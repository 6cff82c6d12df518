// Objects of the Cloud Storage gateway: attributes, ranged reads as stored,
// writes in one request below 8 MiB and in resumable 8 MiB chunks from
// there on, copies by rewrite on the service, deletes.
#include "cmd/errors/object_api_errors.h"
#include "cmd/gateway/gcs/gcs_gateway.h"
#include "cmd/gateway/gcs/metadata.h"
#include "cmd/gateway/gcs/object_errors.h"
#include "cmd/get_object_reader.h"
#include "cmd/logger/logger.h"
#include "cmd/put_obj_reader.h"

namespace vorerero::cmd::gcs {

namespace {

// A missing object of a missing bucket is the bucket's miss: asked only on
// the miss path, so a found object costs one request.
Error missOf(const Context& ctx, const StorageClient& client, const Error& err, const std::string& bucket,
             const std::string& object) {
  // Any error other than an object miss skips the bucket lookup, so a refused or cancelled request
  // costs no second one.
  if (errors::Is(err, ErrObjectNotExist)) {
    auto b = client.GetBucket(ctx, bucket);
    // The lookup's own failure replaces the object's miss, whatever it is. Only the bucket is
    // passed on, so a "notFound" reply becomes BucketNotFound here and cannot turn into
    // ObjectNotFound.
    if (!b) return gcsToObjectError(b.error(), bucket);
  }
  // Reached with the bucket present, where ErrObjectNotExist becomes ObjectNotFound, or with an
  // error that was no object miss at all.
  return gcsToObjectError(err, bucket, object);
}

// An upload into a bucket that is not there fails with "notFound".
Error uploadError(const Error& err, const std::string& bucket, const std::string& object) {
  // The status code is tested before gcsToObjectError sees the error: with an object name given,
  // that function would turn "notFound" into ObjectNotFound, which makes no sense for an object
  // still being written.
  if (const auto* ge = errors::As<GoogleAPIError>(err); ge != nullptr && ge->Code == 404) {
    return BucketNotFound{.Bucket = bucket, .Object = {}};
  }
  return gcsToObjectError(err, bucket, object);
}

}  // namespace

Result<ObjectInfo> gcsGateway::GetObjectInfo(const Context& ctx, const std::string& bucket, const std::string& object,
                                             const ObjectOptions&) {
  auto attrs = client_.GetObject(ctx, bucket, object);
  if (!attrs) {
    Error err = missOf(ctx, client_, attrs.error(), bucket, object);
    // A cancelled request still returns its error but is kept out of the log. The test looks at
    // the service's own error, not at the converted one.
    if (!errors::Is(attrs.error(), ErrCanceled)) logger::LogIf(ctx, err);
    return Unexpected(err);
  }
  return fromGCSAttrsToObjectInfo(*attrs);
}

Error gcsGateway::GetObject(const Context& ctx, const std::string& bucket, const std::string& object,
                            int64_t startOffset, int64_t length, io::Writer& writer, const std::string&,
                            const ObjectOptions&) {
  // A negative offset is refused before any request is sent.
  if (startOffset < 0) return InvalidRange{};
  auto resp = client_.ReadObject(ctx, bucket, object, startOffset, length);
  if (!resp) {
    Error err = missOf(ctx, client_, resp.error(), bucket, object);
    logger::LogIf(ctx, err);
    return err;
  }
  // The body is closed before the copy's result is looked at, so success, a stopped consumer and a
  // failure all release it.
  auto copied = io::Copy(writer, *resp->Body);
  (void)resp->Body->Close();
  if (!copied) {
    // The consumer stopped reading: not a failure.
    if (errors::Is(copied.error(), io::ErrClosedPipe)) return {};
    // Part of the object may already be in writer at this point; the error does not take those
    // bytes back.
    logger::LogIf(ctx, copied.error());
    return gcsToObjectError(copied.error(), bucket, object);
  }
  return {};
}

Result<std::unique_ptr<GetObjectReader>> gcsGateway::GetObjectNInfo(const Context& ctx, const std::string& bucket,
                                                                    const std::string& object, const HTTPRangeSpec* rs,
                                                                    const Header&, LockType,
                                                                    const ObjectOptions& opts) {
  // The attributes come first because the range can only be resolved against the object's size,
  // and the reader needs them as well.
  VORERERO_TRY(ObjectInfo oi, GetObjectInfo(ctx, bucket, object, opts));
  // A range that does not fit the size ends the call here, before the object's data is requested.
  VORERERO_TRY(auto ol, cmd::GetOffsetLength(rs, oi.Size));
  // An empty object or range needs no read request, but the reader still gets the attributes and
  // the precondition check.
  if (ol.Length == 0) {
    return NewGetObjectReaderFromReader(std::make_shared<io::StringReader>(""), std::move(oi), opts.CheckCopyPrecondFn,
                                        {});
  }
  // The reply body streams straight to the reader: no copying task and no
  // pipe per read.
  auto resp = client_.ReadObject(ctx, bucket, object, ol.Offset, ol.Length);
  // An object deleted after its attributes were fetched fails here, and missOf sorts it out as in
  // GetObject.
  if (!resp) {
    Error err = missOf(ctx, client_, resp.error(), bucket, object);
    logger::LogIf(ctx, err);
    return Unexpected(err);
  }
  // Ownership is shared between the reader and the cleanup closure: the captured copy keeps the
  // body alive until the closure has closed it.
  std::shared_ptr<io::ReadCloser> body = std::move(resp->Body);
  return NewGetObjectReaderFromReader(body, std::move(oi), opts.CheckCopyPrecondFn, {[body] { (void)body->Close(); }});
}

Result<ObjectInfo> gcsGateway::PutObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                         PutObjReader& data, const ObjectOptions& opts) {
  const int64_t size = data.Size();
  // A size of 8388607 gives chunk 0 and 8388608 gives 8 MiB chunks. A negative size also gives 0.
  const int64_t chunk = size >= 0 && size >= kResumableChunkSize ? kResumableChunkSize : 0;
  // The child context ends the transfer whenever this call returns.
  auto [child, cancel] = Context::WithCancel(ctx);
  auto attrs = client_.InsertObject(child, bucket, object, applyMetadataToGCSAttrs(opts.UserDefined), data.Reader(),
                                    size, chunk);
  cancel();
  if (!attrs) {
    logger::LogIf(ctx, attrs.error());
    return Unexpected(uploadError(attrs.error(), bucket, object));
  }
  return fromGCSAttrsToObjectInfo(*attrs);
}

Result<ObjectInfo> gcsGateway::CopyObject(const Context& ctx, const std::string& srcBucket,
                                          const std::string& srcObject, const std::string& destBucket,
                                          const std::string& destObject, const ObjectInfo& srcInfo,
                                          const ObjectOptions& srcOpts, const ObjectOptions&) {
  // A true result from the hook means the precondition failed, so the copy stops before any
  // request. The hook judges the srcInfo the caller passed in, not freshly fetched attributes.
  if (srcOpts.CheckCopyPrecondFn && srcOpts.CheckCopyPrecondFn(srcInfo, "")) {
    return Unexpected(Error(PreConditionFailed{}));
  }
  // The destination gets its metadata from srcInfo.UserDefined, so what the caller changed there
  // is what is stored, and keys applyMetadataToGCSAttrs does not know are left behind.
  auto attrs = client_.CopyObject(ctx, srcBucket, srcObject, destBucket, destObject,
                                  applyMetadataToGCSAttrs(srcInfo.UserDefined));
  if (!attrs) {
    logger::LogIf(ctx, attrs.error());
    return Unexpected(gcsToObjectError(attrs.error(), destBucket, destObject));
  }
  return fromGCSAttrsToObjectInfo(*attrs);
}

Result<ObjectInfo> gcsGateway::DeleteObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                            const ObjectOptions&) {
  if (Error err = client_.DeleteObject(ctx, bucket, object); err) {
    logger::LogIf(ctx, err);
    return Unexpected(gcsToObjectError(err, bucket, object));
  }
  // Success returns a default record: the deleted object's name and attributes are not filled in.
  return ObjectInfo{};
}

}  // namespace vorerero::cmd::gcs
