// Objects of the Swift gateway: reads (whole or by range, streamed straight
// from the reply), writes through the upload's verifying reader, server-side
// copies (a large object's segments copied under a fresh id) and deletes of
// plain, dynamic and static large objects.
#include "cmd/errors/api_error_mapping.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/gateway/swift/metadata.h"
#include "cmd/gateway/swift/object_errors.h"
#include "cmd/gateway/swift/swift_gateway.h"
#include "cmd/get_object_reader.h"
#include "cmd/httprange.h"
#include "cmd/logger/logger.h"
#include "cmd/put_obj_reader.h"
#include "s3client/get_options.h"

namespace vorerero::cmd::swift {

namespace {

// GetObject and the body request of GetObjectNInfo map their failures here, through the shared S3
// reply mapper. Failures of the other Swift calls in these methods go through swiftToObjectError.
Error respToObjectError(const Error& err, const std::string& bucket, const std::string& object) {
  const std::string params[] = {bucket, object};
  return ErrorRespToObjectError(err, params);
}

// The last path element of a segment name.
std::string lastElement(const std::string& name) {
  // "abc/00001" gives "00001", and a name without a slash comes back unchanged.
  const auto slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// The request headers of a read of length bytes from start (to the end for
// length -1; the whole object from 0 to the end, or for start and length
// both 0).
Result<Headers> rangeHeaders(int64_t start, int64_t length) {
  Headers h;
  const bool toEnd = length < 0;
  // SetRange takes an inclusive end, hence the minus one: start 5 and length 10 ask for bytes 5 to
  // 14. For start 5 and length -1 the call is SetRange(5, 0), the form for reading to the end.
  // Start 0 with length -1 or 0 skips the block, so the request carries no range header.
  if (start >= 0 && !(start == 0 && length <= 0)) {
    s3client::GetObjectOptions opts;
    if (Error err = toEnd ? opts.SetRange(start, 0) : opts.SetRange(start, start + length - 1); err) {
      return Unexpected(err);
    }
    // Headers holds one string per name, so the first value of each header is taken.
    for (const auto& [name, values] : opts.Header()) {
      if (!values.empty()) h[name] = values.front();
    }
  }
  return h;
}

}  // namespace

// One request for the object's headers yields both its manifest and its record. An object without
// the header gives an empty string, so callers test the manifest with empty() and not for an
// error.
Result<std::pair<std::string, ObjectRecord>> swiftGateway::getObjectLOManifest(const Context& ctx,
                                                                               const std::string& container,
                                                                               const std::string& object) const {
  auto head = connection_->Object(ctx, container, object);
  if (!head) return Unexpected(swiftToObjectError(head.error(), container, object));
  auto it = head->second.find("X-Object-Manifest");
  return std::make_pair(it == head->second.end() ? std::string() : it->second, std::move(head->first));
}

// Builds the ETag of a dynamic large object from the list of its segments, without reading their
// data. The '/' delimiter keeps the listing to names directly under the prefix, so deeper paths do
// not enter the ETag.
Result<std::string> swiftGateway::getLargeObjectS3Etag(const Context& ctx, const std::string& container,
                                                       const std::string& prefix) const {
  auto segments =
      connection_->ObjectsAll(ctx, container, {.Limit = 0, .Marker = {}, .Prefix = prefix, .Delimiter = '/'});
  if (!segments) return Unexpected(swiftToObjectError(segments.error(), container, prefix));
  return largeObjectPartListToS3Etag(*segments);
}

// Besides answering callers, this is the first step of GetObjectNInfo, which needs the size, and
// the last step of PutObject and CopyObject, which return what Swift now holds. A large object
// costs a segment listing on top of the header request.
Result<ObjectInfo> swiftGateway::GetObjectInfo(const Context& ctx, const std::string& bucket, const std::string& object,
                                               const ObjectOptions&) {
  auto head = connection_->Object(ctx, bucket, object);
  if (!head) return Unexpected(swiftToObjectError(head.error(), bucket, object));
  const auto& [rec, headers] = *head;
  ObjectInfo oi;
  oi.ETag = rec.Hash;
  // The record's hash does not describe the joined segments of a dynamic large object, so the ETag
  // computed from the segment list replaces it. An empty manifest value counts as a plain object.
  if (auto m = headers.find("X-Object-Manifest"); m != headers.end() && !m->second.empty()) {
    auto split = objectManifestToBucketAndPrefix(m->second);
    if (!split) return Unexpected(split.error());
    auto etag = getLargeObjectS3Etag(ctx, split->first, split->second);
    if (!etag) return Unexpected(swiftToObjectError(etag.error(), bucket, object));
    oi.ETag = *etag;
  }
  oi.Bucket = bucket;
  oi.Name = rec.Name;
  oi.ModTime = rec.LastModified;
  oi.Size = rec.Bytes;
  oi.IsDir = rec.PseudoDirectory;
  oi.ContentType = rec.ContentType;
  oi.UserDefined = swiftPropertiesToS3Meta(headers);
  return oi;
}

Error swiftGateway::GetObject(const Context& ctx, const std::string& bucket, const std::string& object,
                              int64_t startOffset, int64_t length, io::Writer& writer, const std::string&,
                              const ObjectOptions&) {
  // A length of -1 means to the end of the object. Anything lower is refused before a request is
  // sent.
  if (length < -1) return respToObjectError(InvalidRange{}, bucket, object);
  auto h = rangeHeaders(startOffset, length);
  if (!h) {
    logger::LogIf(ctx, h.error());
    return respToObjectError(h.error(), bucket, object);
  }
  auto got = connection_->ObjectGet(ctx, bucket, object, writer, true, *h);
  return got ? Error() : respToObjectError(got.error(), bucket, object);
}

// The object's info comes first because the range is resolved against its size. The data then
// comes from a second request, opened with the resolved offset and length.
Result<std::unique_ptr<GetObjectReader>> swiftGateway::GetObjectNInfo(const Context& ctx, const std::string& bucket,
                                                                      const std::string& object,
                                                                      const HTTPRangeSpec* rs, const Header&, LockType,
                                                                      const ObjectOptions& opts) {
  VORERERO_TRY(ObjectInfo oi, GetObjectInfo(ctx, bucket, object, opts));
  VORERERO_TRY(auto ol, cmd::GetOffsetLength(rs, oi.Size));
  // An empty read has to end here: rangeHeaders takes start 0 with length 0 as the whole object,
  // and an HTTP byte range cannot express zero bytes.
  if (ol.Length == 0) {
    return NewGetObjectReaderFromReader(std::make_shared<io::StringReader>(""), std::move(oi), opts.CheckCopyPrecondFn,
                                        {});
  }
  // A whole read asks for no range, so its hash is checked as it streams.
  const bool whole = ol.Offset == 0 && ol.Length == oi.Size;
  // For a 100-byte object, offset 0 and length 100 become 0 and -1, which gives no range header.
  // Offset 90 and length 10 ask for bytes 90 to 99.
  VORERERO_TRY(Headers h, rangeHeaders(whole ? 0 : ol.Offset, whole ? -1 : ol.Length));
  auto resp = connection_->ObjectOpen(ctx, bucket, object, true, h);
  if (!resp) return Unexpected(respToObjectError(resp.error(), bucket, object));
  // The reply body is the reader: no task copies it through a pipe.
  std::shared_ptr<io::ReadCloser> body = std::move(resp->Body);
  // The clean-up function holds its own share of the body, so the body stays alive until that
  // function is released. A failure to close is dropped, as no caller is left to receive it.
  return NewGetObjectReaderFromReader(body, std::move(oi), opts.CheckCopyPrecondFn, {[body] { (void)body->Close(); }});
}

// Streams the upload to Swift with its size and MD5, then asks Swift for the stored object. The
// returned info therefore describes what was stored and not what the request claimed.
Result<ObjectInfo> swiftGateway::PutObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                           PutObjReader& data, const ObjectOptions& opts) {
  const Headers h = s3ToSwiftMeta(opts.UserDefined);
  // The verifying reader: a short or corrupt body fails before Swift keeps it.
  hash::Reader& r = data.Reader();
  auto put = connection_->ObjectPut(ctx, bucket, object, &r, data.Size(), true, data.MD5HexString(), "", h);
  if (!put) return Unexpected(swiftToObjectError(put.error(), bucket, object));
  return GetObjectInfo(ctx, bucket, object, opts);
}

// Gives a copied large object segments of its own, so that deleting or overwriting either object
// later leaves the other readable. The result is the new manifest, "<segments container>/<id>/",
// which the caller must still write to the destination object.
Result<std::string> swiftGateway::copySegments(const Context& ctx, const std::string& srcBucket,
                                               const std::string& srcObject, const std::string& destBucket,
                                               const std::string& manifest) const {
  VORERERO_TRY(auto split, objectManifestToBucketAndPrefix(manifest));
  const auto& [segContainer, prefix] = split;
  const std::string id = generateUploadID();
  const std::string destSegments = segmentsContainer(destBucket);
  auto names =
      connection_->ObjectNamesAll(ctx, segContainer, {.Limit = 0, .Marker = {}, .Prefix = prefix, .Delimiter = '/'});
  if (!names) return Unexpected(swiftToObjectError(names.error(), srcBucket, srcObject));
  // The listing comes before this step, so a source that cannot be listed creates no container.
  // Swift accepts the creation of a container that already exists.
  if (Error err = connection_->ContainerCreate(ctx, destSegments, {}); err) {
    return Unexpected(swiftToObjectError(err, destBucket));
  }
  for (const auto& name : *names) {
    // Swift joins segments in name order. Keeping the last element of each name, as in "old/00002"
    // to "<id>/00002", keeps the bytes in order.
    auto copied = connection_->ObjectCopy(ctx, segContainer, name, destSegments, id + "/" + lastElement(name), {});
    if (!copied) {
      // No manifest will name them: the copied segments go again.
      logger::LogIf(ctx, emptySubdir(ctx, destSegments, id + "/"));
      return Unexpected(swiftToObjectError(copied.error(), segContainer, name));
    }
  }
  // The closing slash ends the prefix at the id, so an id that merely begins with the same
  // characters does not match.
  return destSegments + "/" + id + "/";
}

// A plain copy is one server-side request. A metadata-only copy of a large object instead writes a
// new manifest object, over copied segments or, when source and destination are the same object,
// over the existing ones. Segments of an overwritten destination are removed last.
Result<ObjectInfo> swiftGateway::CopyObject(const Context& ctx, const std::string& srcBucket,
                                            const std::string& srcObject, const std::string& destBucket,
                                            const std::string& destObject, const ObjectInfo& srcInfo,
                                            const ObjectOptions& srcOpts, const ObjectOptions& destOpts) {
  // A true result means the precondition stopped the copy, so nothing has been changed at this
  // point.
  if (srcOpts.CheckCopyPrecondFn && srcOpts.CheckCopyPrecondFn(srcInfo, "")) {
    return Unexpected(Error(PreConditionFailed{}));
  }
  Headers h = s3ToSwiftMeta(srcInfo.UserDefined);
  std::string srcManifest;
  if (srcInfo.MetadataOnly()) {
    // Without this header Swift's copy merges the source's stored metadata into the new object,
    // and keys the caller removed would come back.
    h["X-Fresh-Metadata"] = "true";
    if (auto m = getObjectLOManifest(ctx, srcBucket, srcObject)) srcManifest = m->first;
  }
  const bool sameObject = srcBucket == destBucket && srcObject == destObject;
  std::string destManifest;
  if (!sameObject) {
    // The old manifest must be read before the destination is overwritten, because afterwards
    // nothing names its segments. For a copy onto itself it stays empty, which turns off the
    // clean-up below.
    if (auto m = getObjectLOManifest(ctx, destBucket, destObject)) destManifest = m->first;
  }
  if (srcManifest.empty()) {
    auto copied = connection_->ObjectCopy(ctx, srcBucket, srcObject, destBucket, destObject, h);
    if (!copied) return Unexpected(swiftToObjectError(copied.error(), srcBucket, srcObject));
  } else {
    if (!sameObject) {
      // From here srcManifest names the new segments and no longer the source's. The header and
      // the comparison below rely on that.
      VORERERO_TRY(srcManifest, copySegments(ctx, srcBucket, srcObject, destBucket, srcManifest));
    }
    // This header belongs to Swift's copy request, and what follows is an upload.
    h.erase("X-Fresh-Metadata");
    h["X-Object-Manifest"] = srcManifest;
    // The manifest object has no data of its own, hence the null reader and size 0. Its header
    // points to the segments.
    auto put = connection_->ObjectPut(ctx, destBucket, destObject, nullptr, 0, false, "", "", h);
    if (!put) return Unexpected(swiftToObjectError(put.error(), destBucket, destObject));
  }
  // Old segments go after the new object is in place, so an earlier failure leaves the old
  // destination readable. A failed clean-up is logged and does not fail the copy, which is already
  // done.
  if (!destManifest.empty() && destManifest != srcManifest) {
    if (auto split = objectManifestToBucketAndPrefix(destManifest)) {
      logger::LogIf(ctx, emptySubdir(ctx, split->first, split->second));
    }
  }
  return GetObjectInfo(ctx, destBucket, destObject, destOpts);
}

// The object's headers decide which delete is used, since a large object's segments must go along
// with its manifest.
Result<ObjectInfo> swiftGateway::DeleteObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                              const ObjectOptions&) {
  auto head = connection_->Object(ctx, bucket, object);
  Error err;
  // A failed header request falls through to the plain delete, whose own error is then the one
  // reported, for example for an object that does not exist.
  if (head && head->second.contains("X-Object-Manifest")) {
    err = connection_->DynamicLargeObjectDelete(ctx, bucket, object);
  } else if (head && head->second.contains("X-Static-Large-Object")) {
    err = connection_->StaticLargeObjectDelete(ctx, bucket, object);
  } else {
    err = connection_->ObjectDelete(ctx, bucket, object);
  }
  if (err) return Unexpected(swiftToObjectError(err, bucket, object));
  return ObjectInfo{};
}

}  // namespace vorerero::cmd::swift
