/*
 * Turns object-layer calls into requests of the S3 client and its replies into the gateway's own
 * records. A method hands its arguments to sdk_ and converts the result; a failure usually leaves
 * through one of the helpers at the top, which log it and then map it with the names of the call,
 * return it unchanged, or report an operation that is not offered. Some operations take several
 * steps: completing an upload ends with a HEAD, deleting a bucket may first abort its open
 * uploads, and a single upload is checked against its digests after it was sent.
 */
#include "cmd/bridge/router/backend_s3.h"

#include <array>
#include <map>

#include "cmd/bridge/router/backend_errors.h"
#include "cmd/errors/api_error_mapping.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/gateway_conversions.h"
#include "cmd/logger/logger.h"

namespace vorerero::bridge::router {

namespace {

// Logs err and maps it with the names of the call (rules M1 and M2).
Error mapped(const Context& ctx, const Error& err, const std::string& bucket) {
  // The log gets the client's own error, before the mapping replaces it with an object-layer one.
  logger::LogIf(ctx, err);
  const std::array<std::string, 1> params{bucket};
  return cmd::ErrorRespToObjectError(err, params);
}

Error mapped(const Context& ctx, const Error& err, const std::string& bucket, const std::string& object) {
  logger::LogIf(ctx, err);
  // The order matters: the bucket comes first and the object second, as in the one-name form
  // above, where the bucket stands alone.
  const std::array<std::string, 2> params{bucket, object};
  return cmd::ErrorRespToObjectError(err, params);
}

// Logs err and returns it as it is (rule R).
Error raw(const Context& ctx, const Error& err) {
  logger::LogIf(ctx, err);
  return err;
}

// Logs and returns NotImplemented. Methods that end here send no request to the backend.
Error notImplemented(const Context& ctx) {
  Error err = cmd::NotImplemented{};
  logger::LogIf(ctx, err);
  return err;
}

// Copies UserDefined into the map type the S3 client takes. It is the only part of the options
// that the upload methods pass on.
std::map<std::string, std::string> userMetadata(const cmd::ObjectOptions& opts) {
  return {opts.UserDefined.begin(), opts.UserDefined.end()};
}

// Aborts every open upload of bucket, listing again from the start while a
// page says there are more.
Error clearMultipartUploads(const Context& ctx, cmd::ObjectLayer& layer, const std::string& bucket) {
  // The markers stay empty because each pass aborts what it listed, so the next page begins with
  // what is left. With 2500 uploads and full pages the passes handle 1000, 1000 and 500. The first
  // failure ends the loop, and uploads aborted before it stay aborted.
  for (;;) {
    auto page = layer.ListMultipartUploads(ctx, bucket, "", "", "", "", 1000);
    // ListMultipartUploads of this client returns its error unmapped, so the bucket name is put in
    // here.
    if (!page) return cmd::ErrorRespToObjectError(page.error(), std::array<std::string, 1>{bucket});
    for (const cmd::MultipartInfo& upload : page->Uploads) {
      if (Error err = layer.AbortMultipartUpload(ctx, bucket, upload.Object, upload.UploadID, {})) {
        return cmd::ErrorRespToObjectError(err, std::array<std::string, 1>{bucket});
      }
    }
    if (!page->IsTruncated) return {};
  }
}

}  // namespace

void s3BackendClient::setProxyRequestHeaders(const s3client::http::Header& headers) {
  // The reset comes first so that no header of an earlier request is carried along with the new
  // set.
  sdk_->ResetRawHeaders();
  sdk_->SetRawRequestHeaders(headers);
}

Error s3BackendClient::AbortMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                                            const std::string& uploadID, const std::vector<cmd::CompletePart>&) {
  Error err = sdk_->AbortMultipartUpload(bucket, object, uploadID);
  if (!err) return {};
  return mapped(ctx, err, bucket, object);
}

Result<cmd::ObjectInfo> s3BackendClient::CompleteMultipartUpload(const Context& ctx, const std::string& bucket,
                                                                 const std::string& object, const std::string& uploadID,
                                                                 const std::vector<cmd::CompletePart>& parts,
                                                                 const cmd::ObjectOptions& opts) {
  s3client::CompleteMultipartUpload complete;
  complete.Parts.reserve(parts.size());
  // Parts keep the caller's order and only their number and ETag are sent; nothing here sorts or
  // checks them.
  for (const cmd::CompletePart& p : parts) complete.Parts.push_back({.PartNumber = p.PartNumber, .ETag = p.ETag});
  auto done = sdk_->CompleteMultipartUpload(bucket, object, uploadID, complete);
  if (!done) return Unexpected(mapped(ctx, done.error(), bucket, object));
  // The completion reply is not converted; the result comes from a HEAD of the object, so an error
  // of that HEAD is what the caller gets even though the upload is complete. The qualified name
  // keeps the call on this class's own method if a subclass overrides it.
  return s3BackendClient::GetObjectInfo(ctx, bucket, object, opts);
}

Result<cmd::ObjectInfo> s3BackendClient::CopyObject(const Context& ctx, const std::string& srcBucket,
                                                    const std::string& srcObject, const std::string& destBucket,
                                                    const std::string& destObject, const cmd::ObjectInfo&,
                                                    const cmd::ObjectOptions&, const cmd::ObjectOptions&) {
  // The client takes the destination first and the source as one path: bucket "a" and object "x/y"
  // become "/a/x/y". The name is joined without any cleaning or escaping here.
  auto oi = sdk_->CopyObjectWithMetadata(destBucket, destObject, "/" + srcBucket + "/" + srcObject);
  if (!oi) return Unexpected(mapped(ctx, oi.error(), srcBucket, srcObject));
  return cmd::FromDezodClientObjectInfo(destBucket, *oi);
}

Result<cmd::PartInfo> s3BackendClient::CopyObjectPart(const Context& ctx, const std::string&, const std::string&,
                                                      const std::string&, const std::string&, const std::string&,
                                                      int64_t, int64_t, int64_t, const cmd::ObjectInfo&,
                                                      const cmd::ObjectOptions&, const cmd::ObjectOptions&) {
  return Unexpected(notImplemented(ctx));
}

Error s3BackendClient::DeleteBucket(const Context& ctx, const std::string& bucket) {
  Error err = sdk_->RemoveBucket(ctx, bucket);
  if (!err) return {};
  // Mapped first, since the decision below needs to know whether the failure means BucketNotEmpty.
  // Any other error, or any other provider, is logged and returned without a second try.
  const Error objErr = cmd::ErrorRespToObjectError(err, std::array<std::string, 1>{bucket});
  if (!errors::As<cmd::BucketNotEmpty>(objErr) ||
      (provider_ != "alibaba" && provider_ != "ionos" && provider_ != "exoscale")) {
    logger::LogIf(ctx, err);
    return objErr;
  }
  // One key is enough to tell whether objects remain, and with an empty delimiter no key is hidden
  // in a common prefix. If an object is found or the listing fails, the uploads are left alone and
  // the caller gets the first "not empty" error.
  auto listing = ListObjects(ctx, bucket, "", "", "", 1);
  if (!listing || !listing->Objects.empty()) return objErr;
  // Reached only when the bucket lists no objects, so aborting uploads can't be wasted on a bucket
  // that would still be refused for its objects. If clearing fails, that error is only logged and
  // the caller still gets "not empty".
  if (Error clearErr = clearMultipartUploads(ctx, *this, bucket)) {
    logger::LogIf(ctx, clearErr);
    return objErr;
  }
  return sdk_->RemoveBucket(ctx, bucket);
}

// codes is both input and output. An object that already has an error code is not sent and keeps
// that code; for the others the code is written after the removal. With a, b and c, where b came
// in refused and the backend reports c, the request names a and c; then a gets ErrNone, c its
// mapped error and b is unchanged.
Error s3BackendClient::DeleteMultipleObjects(const Context& ctx, const std::string& bucket,
                                             const std::vector<cmd::ObjectIdentifier>& objects,
                                             cmd::DeleteCodes& codes) {
  std::vector<s3client::ObjectInfo> removals;
  for (const cmd::ObjectIdentifier& o : objects) {
    auto it = codes.find(o.ObjectName);
    if (it != codes.end() && it->second != cmd::ErrNone) continue;
    s3client::ObjectInfo entry;
    entry.Key = o.ObjectName;
    entry.VersionID = o.VersionID;
    removals.push_back(std::move(entry));
  }
  // The queue holds every entry, so it is filled before the removal starts.
  auto queue = std::make_shared<Chan<s3client::ObjectInfo>>(removals.size());
  for (const s3client::ObjectInfo& entry : removals) (void)queue->TrySend(entry);  // room for all of them
  // Closing tells the removal that no more entries follow; the entries already queued can still be
  // read.
  queue->Close();

  auto reports = sdk_->RemoveObjects(ctx, bucket, queue, s3client::RemoveObjectsOptions{.GovernanceBypass = false});
  std::map<std::string, cmd::APIErrorCode> failed;
  Error whole;
  while (auto report = reports->Recv()) {
    if (whole) continue;  // the removal needs its stream read to the end
    // A report without an object name concerns the request as a whole. The first one is kept as
    // the result, and the reports after it are read but ignored.
    if (report->ObjectName.empty()) {
      logger::LogIf(ctx, report->Err);
      // The substitute error keeps whole set even when the report carries none; otherwise the
      // failed removal would end as a success.
      whole = report->Err ? report->Err : errors::New("multi-object removal failed");
      continue;
    }
    logger::LogIf(ctx, report->Err);
    failed[report->ObjectName] = sdkErrorToObjectError(report->Err);
  }
  // Leaves before codes is touched, so after a failure of the whole request no object is marked as
  // deleted.
  if (whole) return whole;
  // Only failures are collected above, so an object that no report named counts as removed.
  for (const s3client::ObjectInfo& entry : removals) {
    auto it = failed.find(entry.Key);
    codes[entry.Key] = it == failed.end() ? cmd::ErrNone : it->second;
  }
  return {};
}

Result<cmd::ObjectInfo> s3BackendClient::DeleteObject(const Context& ctx, const std::string& bucket,
                                                      const std::string& object, const cmd::ObjectOptions&) {
  if (Error err = sdk_->RemoveObject(ctx, bucket, object, s3client::RemoveObjectOptions{})) {
    return Unexpected(mapped(ctx, err, bucket, object));
  }
  // Success carries no details: the returned record is empty, without even the object's name.
  return cmd::ObjectInfo{};
}

Result<cmd::BucketInfo> s3BackendClient::GetBucketInfo(const Context& ctx, const std::string& bucket) {
  // The bucket is looked up in the full listing, which supplies the creation date. A bucket that
  // is not in the list becomes BucketNotFound, while a failed listing is returned unmapped.
  auto buckets = sdk_->ListBuckets(ctx);
  if (!buckets) return Unexpected(raw(ctx, buckets.error()));
  for (const s3client::BucketInfo& b : *buckets) {
    if (b.Name == bucket) return cmd::BucketInfo{.Name = b.Name, .Region = "", .Created = b.CreationDate};
  }
  Error err = cmd::BucketNotFound{.Bucket = bucket};
  logger::LogIf(ctx, err);
  return Unexpected(err);
}

Result<std::string> s3BackendClient::GetBucketLocation(const Context& ctx, const std::string& bucket) {
  auto location = sdk_->GetBucketLocation(ctx, bucket);
  if (!location) return Unexpected(mapped(ctx, location.error(), bucket));
  return *location;
}

// Not offered by this client; reads go through GetObjectNInfo, which returns a reader instead of
// filling a writer.
Error s3BackendClient::GetObject(const Context& ctx, const std::string&, const std::string&, int64_t, int64_t,
                                 io::Writer&, const std::string&, const cmd::ObjectOptions&) {
  return notImplemented(ctx);
}

Result<cmd::ObjectInfo> s3BackendClient::GetObjectInfo(const Context& ctx, const std::string& bucket,
                                                       const std::string& object, const cmd::ObjectOptions&) {
  auto oi = sdk_->HeadObject(ctx, bucket, object);
  if (!oi) return Unexpected(mapped(ctx, oi.error(), bucket, object));
  return cmd::FromDezodClientObjectInfo(bucket, *oi);
}

Result<std::unique_ptr<cmd::GetObjectReader>> s3BackendClient::GetObjectNInfo(
    const Context& ctx, const std::string& bucket, const std::string& object, const cmd::HTTPRangeSpec* rs,
    const cmd::Header&, cmd::LockType, const cmd::ObjectOptions&) {
  s3client::GetObjectOptions opts;
  if (rs != nullptr) {
    Error err;
    // Turns the range into SetRange's arguments. A suffix passes 0 and Start; 100 to 199 passes
    // (100, 199); an open range from 100 passes (100, 0). Start 0 with a negative End matches no
    // branch, so the whole object is requested without a range. A negative Start that is no suffix
    // is passed on as it is, and an error from SetRange ends the call before any request.
    if (rs->IsSuffixLength) {
      err = opts.SetRange(0, rs->Start);
    } else if (rs->End >= 0) {
      err = opts.SetRange(rs->Start, rs->End);
    } else if (rs->Start > 0) {
      err = opts.SetRange(rs->Start, 0);
    } else if (rs->Start < 0) {
      err = opts.SetRange(rs->Start, rs->End);
    }
    if (err) return Unexpected(mapped(ctx, err, bucket, object));
  }
  auto reply = sdk_->GetObjectWithRange(bucket, object, opts);
  if (!reply) return Unexpected(mapped(ctx, reply.error(), bucket, object));
  cmd::ObjectInfo oi = cmd::FromDezodClientObjectInfo(bucket, reply->Info);
  // Replaces the converted size with the total: for 100 bytes read from an object of 5000, Size is
  // 5000.
  oi.Size = reply->Info.TotalSize;
  // Shared because two holders need the body: the reader that delivers it and the cleanup function
  // that closes it. The copy captured there keeps it alive until the cleanup function is gone.
  std::shared_ptr<io::ReadCloser> body = std::move(reply->Body);
  return cmd::NewGetObjectReaderFromReader(body, std::move(oi), nullptr, {[body] { (void)body->Close(); }});
}

Error s3BackendClient::HeadBucket(const Context& ctx, const std::string& bucket) {
  Error err = sdk_->HeadBucket(bucket);
  if (!err) return {};
  return mapped(ctx, err, bucket);
}

bool s3BackendClient::IsListenBucketSupported() {
  // The interface passes no Context here, so the log entry is made under the background one.
  logger::LogIf(Context::Background(), cmd::NotImplemented{});
  return false;
}

Result<std::vector<cmd::BucketInfo>> s3BackendClient::ListBuckets(const Context& ctx) {
  auto buckets = sdk_->ListBuckets(ctx);
  if (!buckets) return Unexpected(raw(ctx, buckets.error()));
  std::vector<cmd::BucketInfo> out;
  out.reserve(buckets->size());
  for (const s3client::BucketInfo& b : *buckets) {
    // Region stays empty; only the name and the creation date are taken from the listing.
    out.push_back(cmd::BucketInfo{.Name = b.Name, .Region = "", .Created = b.CreationDate});
  }
  return out;
}

Result<cmd::ListMultipartsInfo> s3BackendClient::ListMultipartUploads(
    const Context& ctx, const std::string& bucket, const std::string& prefix, const std::string& keyMarker,
    const std::string& uploadIDMarker, const std::string& delimiter, int64_t maxUploads) {
  auto page =
      sdk_->ListPaginatedMultipartUploads(ctx, bucket, prefix, delimiter, keyMarker, uploadIDMarker, maxUploads);
  if (!page) return Unexpected(raw(ctx, page.error()));
  return cmd::FromDezodClientListMultipartsInfo(*page);
}

Result<cmd::ListPartsInfo> s3BackendClient::ListObjectParts(const Context& ctx, const std::string& bucket,
                                                            const std::string& object, const std::string& uploadID,
                                                            int64_t partNumberMarker, int64_t maxParts,
                                                            const cmd::ObjectOptions&) {
  auto page = sdk_->ListObjectParts(ctx, bucket, object, uploadID, partNumberMarker, maxParts);
  if (!page) return Unexpected(mapped(ctx, page.error(), bucket, object));
  // PartNumberMarker repeats the value of the request, whereas the next marker, MaxParts and
  // IsTruncated come from the reply, so a caller continues with what the backend actually applied.
  cmd::ListPartsInfo out{.Bucket = bucket,
                         .Object = object,
                         .UploadID = uploadID,
                         .StorageClass = page->StorageClass,
                         .PartNumberMarker = partNumberMarker,
                         .NextPartNumberMarker = page->NextPartNumberMarker,
                         .MaxParts = page->MaxParts,
                         .IsTruncated = page->IsTruncated,
                         .Parts = {},
                         .UserDefined = {},
                         .EncodingType = page->EncodingType};
  out.Parts.reserve(page->ObjectParts.size());
  for (const s3client::ObjectPart& p : page->ObjectParts) {
    out.Parts.push_back(
        {.PartNumber = p.PartNumber, .LastModified = p.LastModified, .ETag = p.ETag, .Size = p.Size, .ActualSize = 0});
  }
  return out;
}

Result<cmd::ListObjectsInfo> s3BackendClient::ListObjects(const Context& ctx, const std::string& bucket,
                                                          const std::string& prefix, const std::string& marker,
                                                          const std::string& delimiter, int64_t maxKeys) {
  auto page = sdk_->ListPaginatedObjectsV1(ctx, bucket, prefix, marker, delimiter, maxKeys);
  if (!page) return Unexpected(mapped(ctx, page.error(), bucket));
  return cmd::FromDezodClientListBucketResult(bucket, *page);
}

Result<cmd::ListObjectsV2Info> s3BackendClient::ListObjectsV2(const Context& ctx, const std::string& bucket,
                                                              const std::string& prefix,
                                                              const std::string& continuationToken,
                                                              const std::string& delimiter, int64_t maxKeys,
                                                              bool fetchOwner, const std::string& startAfter) {
  // The argument order differs from this method's: fetchOwner comes before the delimiter, and
  // startAfter goes last.
  auto page = sdk_->ListPaginatedObjectsV2(ctx, bucket, prefix, continuationToken, fetchOwner, false, delimiter,
                                           maxKeys, startAfter);
  if (!page) return Unexpected(mapped(ctx, page.error(), bucket));
  return cmd::FromDezodClientListBucketV2Result(bucket, *page);
}

Error s3BackendClient::MakeBucketWithLocation(const Context& ctx, const std::string& bucket,
                                              const std::string& location) {
  // Buckets are created without object locking, whatever the caller wants, since the interface has
  // no parameter for it.
  Error err = sdk_->MakeBucket(ctx, bucket, s3client::MakeBucketOptions{.Region = location, .ObjectLocking = false});
  if (!err) return {};
  return mapped(ctx, err, bucket);
}

Result<std::string> s3BackendClient::NewMultipartUpload(const Context& ctx, const std::string& bucket,
                                                        const std::string& object, const cmd::ObjectOptions& opts) {
  s3client::PutObjectOptions put;
  // S3 takes an object's metadata when the upload is started, not when it is completed, so it has
  // to be sent here.
  put.UserMetadata = userMetadata(opts);
  auto started = sdk_->InitiateMultipartUpload(bucket, object, put);
  if (!started) return Unexpected(mapped(ctx, started.error(), bucket, object));
  return started->UploadID;
}

Result<cmd::ObjectInfo> s3BackendClient::PutChunkedObject(const Context& ctx, const std::string& bucket,
                                                          const std::string& object, const cmd::QueryValues& query,
                                                          cmd::PutObjReader& data, const cmd::ObjectOptions& opts) {
  s3client::http::Values values;
  // The client's query type holds a list of values per name, so each pair of the caller's query is
  // appended to the list of its name.
  for (const auto& [name, value] : query) values[name].push_back(value);
  s3client::PutObjectOptions put;
  put.UserMetadata = userMetadata(opts);
  auto oi = sdk_->PutChunkedObject(ctx, bucket, object, values, data.Reader(), data.Reader().Size(), put);
  if (!oi) return Unexpected(mapped(ctx, oi.error(), bucket, object));
  return cmd::FromDezodClientObjectInfo(bucket, *oi);
}

Result<cmd::ObjectInfo> s3BackendClient::PutObject(const Context& ctx, const std::string& bucket,
                                                   const std::string& object, cmd::PutObjReader& data,
                                                   const cmd::ObjectOptions& opts) {
  // One reader supplies the body, both expected digests and the size, so what is announced and
  // what is sent have the same source. It is used again after the upload for the final check.
  hash::Reader& verifying = data.Reader();
  s3client::PutObjectOptions put;
  put.UserMetadata = userMetadata(opts);
  auto info = sdk_->PutSingleObject(bucket, object, verifying, verifying.MD5Base64String(), verifying.SHA256HexString(),
                                    verifying.Size(), put);
  if (!info) return Unexpected(mapped(ctx, info.error(), bucket, object));
  // The client stops at the declared size, before the reader checks its
  // digests; a provider that ignores Content-MD5 would keep a torn body.
  if (Error bad = verifying.Verify()) {
    // The object was already stored, so it is removed before the error is returned. A failure of
    // this removal is only logged; the caller gets the digest error, which is the reason for the
    // refusal.
    logger::LogIf(ctx, sdk_->RemoveObject(ctx, bucket, object, s3client::RemoveObjectOptions{}));
    return Unexpected(mapped(ctx, bad, bucket, object));
  }
  return cmd::FromDezodClientUploadInfo(bucket, *info);
}

Result<cmd::PartInfo> s3BackendClient::PutObjectPart(const Context& ctx, const std::string& bucket,
                                                     const std::string& object, const std::string& uploadID,
                                                     int64_t partID, cmd::PutObjReader& data,
                                                     const cmd::ObjectOptions&) {
  hash::Reader& verifying = data.Reader();
  // The body is read from data, while the digests and the size come from its inner reader, the one
  // that is verified afterwards.
  auto part = sdk_->PutObjectPart(bucket, object, uploadID, data, partID, verifying.MD5(), verifying.SHA256(),
                                  verifying.Size(), s3client::http::Header{});
  if (!part) return Unexpected(mapped(ctx, part.error(), bucket, object));
  // As for PutObject: a part the provider kept despite a digest mismatch
  // is never reported as uploaded.
  if (Error bad = verifying.Verify()) return Unexpected(mapped(ctx, bad, bucket, object));
  return cmd::FromDezodClientObjectPart(*part);
}

Error s3BackendClient::Shutdown(const Context& ctx) { return notImplemented(ctx); }

// Returns an empty record without asking the backend and, unlike the operations that are not
// offered, logs nothing.
cmd::StorageInfo s3BackendClient::StorageInfo(const Context&) { return {}; }

}  // namespace vorerero::bridge::router
