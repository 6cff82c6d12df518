/*
 * Carries object, listing and multipart calls to Alibaba OSS by adjusting what goes out and what
 * comes back around the inherited S3 methods. Calls that depend on OSS header names first rewrite
 * the raw request headers held by the underlying S3 client, so that step has to come before the
 * base call. Object answers then pass through one shared helper that restores S3 metadata names
 * and lower-cases ETags. V2 listings are built from V1 ones, and a multipart completion talks to
 * the S3 client directly once the part sizes have been checked.
 */
#include "cmd/bridge/router/backend_s3_alibaba.h"

#include <array>
#include <chrono>

#include "cmd/bridge/router/backend_s3_alibaba_headers.h"
#include "cmd/bridge/router/backend_s3_procedures.h"
#include "cmd/errors/api_error_mapping.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/etag.h"
#include "cmd/logger/logger.h"
#include "cmd/preconditions.h"
#include "pkg/base/ascii.h"
#include "s3client/error_response.h"

namespace vorerero::bridge::router {

namespace {

constexpr auto kBucketSettleTime = std::chrono::milliseconds(100);

// Changes the object info in place and hands back the same reference, so callers can return the
// result directly. An ETag "5D41" becomes "5d41"; quotes are left alone. Running it twice gives
// the same result, so it does no harm if the info was already normalised further down.
cmd::ObjectInfo& normalised(cmd::ObjectInfo& oi) {
  oi.UserDefined = translateUserDefinedMetadata(oi.UserDefined);
  oi.ETag = ascii::ToLower(oi.ETag);
  return oi;
}

// An empty Error means the name is accepted. Only the first character counts: "/a" is refused,
// while "a/b" and an empty name pass.
Error nameRefused(const std::string& bucket, const std::string& object) {
  if (!object.starts_with('/')) return {};
  return cmd::ObjectNameInvalid{.Bucket = bucket, .Object = object};
}

}  // namespace

// Builds a translated copy; the record inside the S3 client stays as it was until
// setProxyRequestHeaders stores a new one.
s3client::http::Header ossBackendClient::getProxyRequestHeaders() {
  return amzToOssHeaders(sdk().GetRawRequestHeaders());
}

// Translating on the way in lets a caller pass S3 names. Headers already in OSS form go through
// unchanged, since the X-Oss- names are not in the rename table and upper-casing twice changes
// nothing.
void ossBackendClient::setProxyRequestHeaders(const s3client::http::Header& headers) {
  s3BackendClient::setProxyRequestHeaders(amzToOssHeaders(headers));
}

s3client::http::Header ossBackendClient::getProxyResponseHeaders() {
  return ossToAmzHeaders(sdk().GetRawResponseHeaders());
}

// The order matters: translation comes first because the cleaning step compares canonical names.
// Cleaning then drops the aws-chunked encoding and the streaming payload hash, and the store
// replaces the record; the translation repeated by the store has no further effect. For example,
// x-amz-meta-colour ends up as X-Oss-Meta-Colour. A second call on the same client changes nothing
// more.
void ossBackendClient::prepareRequestHeaders() {
  setProxyRequestHeaders(cleanOSSRequestHeaders(getProxyRequestHeaders()));
}

Error ossBackendClient::MakeBucketWithLocation(const Context& ctx, const std::string& bucket,
                                               const std::string& location) {
  // The wait below is reached only when the provider accepted the bucket, so a failed creation
  // costs no delay.
  if (Error err = s3BackendClient::MakeBucketWithLocation(ctx, bucket, location)) return err;
  (void)ctx.WaitFor(kBucketSettleTime);  // the bucket exists either way
  return {};
}

Result<cmd::ObjectInfo> ossBackendClient::PutObject(const Context& ctx, const std::string& bucket,
                                                    const std::string& object, cmd::PutObjReader& data,
                                                    const cmd::ObjectOptions& opts) {
  prepareRequestHeaders();
  // A chunked upload's encoding is not the object's; the caller's options
  // are its own, so the entry is dropped from a copy.
  cmd::ObjectOptions sent = opts;
  // Key and value must both match exactly, so an encoding such as "gzip" stays with the object.
  // The raw Content-Encoding header is a separate record, which prepareRequestHeaders has already
  // dealt with.
  std::erase_if(sent.UserDefined,
                [](const auto& entry) { return entry.first == "content-encoding" && entry.second == "aws-chunked"; });
  // Checked before the base call, so a refused name sends no upload and leaves the data unread.
  if (Error err = nameRefused(bucket, object)) return Unexpected(err);
  auto oi = metadataQuirksBackendClient::PutObject(ctx, bucket, object, data, sent);
  if (!oi) return oi;
  return normalised(*oi);
}

Result<cmd::ObjectInfo> ossBackendClient::PutChunkedObject(const Context& ctx, const std::string& bucket,
                                                           const std::string& object, const cmd::QueryValues& query,
                                                           cmd::PutObjReader& data, const cmd::ObjectOptions& opts) {
  prepareRequestHeaders();
  auto oi = s3BackendClient::PutChunkedObject(ctx, bucket, object, query, data, opts);
  if (!oi) return oi;
  return normalised(*oi);
}

Result<cmd::ObjectInfo> ossBackendClient::CopyObject(const Context& ctx, const std::string& srcBucket,
                                                     const std::string& srcObject, const std::string& destBucket,
                                                     const std::string& destObject, const cmd::ObjectInfo& srcInfo,
                                                     const cmd::ObjectOptions& srcOpts,
                                                     const cmd::ObjectOptions& destOpts) {
  // The OSS form of the headers leaves the modified-since condition out;
  // it is tested here rather than ignored.
  if (!rawHeaderFirst(sdk().GetRawRequestHeaders(), "x-amz-copy-source-if-modified-since").empty()) {
    // Has to run before prepareRequestHeaders, which removes the modified-since condition from the
    // raw headers. The metadata is judged first, so a bad name fails before the source is looked
    // up.
    if (Error err = isValidMetadata(ctx, srcInfo.UserDefined)) return Unexpected(err);
    if (Error err = checkCopyPreconditions(ctx, *this, srcBucket, srcObject)) return Unexpected(err);
  }
  prepareRequestHeaders();
  auto oi = metadataQuirksBackendClient::CopyObject(ctx, srcBucket, srcObject, destBucket, destObject, srcInfo, srcOpts,
                                                    destOpts);
  if (!oi) {
    // OSS answers a failed copy condition with 304 Not Modified.
    const s3client::ErrorResponse* resp = s3client::AsErrorResponse(oi.error());
    // A null response means the error was no provider reply. Such errors, and replies with another
    // status, go back unchanged: a 304 becomes errCopyPreconditionUnmet, a 404 stays what it was.
    if (resp != nullptr && resp->StatusCode == 304) return Unexpected(errCopyPreconditionUnmet);
    return oi;
  }
  return normalised(*oi);
}

Result<cmd::ObjectInfo> ossBackendClient::GetObjectInfo(const Context& ctx, const std::string& bucket,
                                                        const std::string& object, const cmd::ObjectOptions& opts) {
  // Conditions must be in OSS form before the request goes out: a raw If-Match of "5d41" has to be
  // sent as "5D41".
  prepareRequestHeaders();
  auto oi = s3BackendClient::GetObjectInfo(ctx, bucket, object, opts);
  if (!oi) return oi;
  return normalised(*oi);
}

Result<std::unique_ptr<cmd::GetObjectReader>> ossBackendClient::GetObjectNInfo(
    const Context& ctx, const std::string& bucket, const std::string& object, const cmd::HTTPRangeSpec* rs,
    const cmd::Header& h, cmd::LockType lockType, const cmd::ObjectOptions& opts) {
  auto reader = s3BackendClient::GetObjectNInfo(ctx, bucket, object, rs, h, lockType, opts);
  // The info held by the reader is corrected in place and the body is not touched; a failed read
  // keeps its error.
  if (reader) normalised((*reader)->ObjInfo);
  return reader;
}

Result<cmd::ObjectInfo> ossBackendClient::DeleteObject(const Context& ctx, const std::string& bucket,
                                                       const std::string& object, const cmd::ObjectOptions& opts) {
  prepareRequestHeaders();
  // The name is tested before the base call, so removing "/a" ends here without a removal being
  // sent.
  if (Error err = nameRefused(bucket, object)) return Unexpected(err);
  return s3BackendClient::DeleteObject(ctx, bucket, object, opts);
}

Result<cmd::ListObjectsV2Info> ossBackendClient::ListObjectsV2(const Context& ctx, const std::string& bucket,
                                                               const std::string& prefix,
                                                               const std::string& continuationToken,
                                                               const std::string& delimiter, int64_t maxKeys, bool,
                                                               const std::string& startAfter) {
  // The unnamed flag in the signature is fetchOwner; it has no effect, as it is not passed on.
  // Handing over *this makes the listing go through this client.
  auto page = listV2FromV1(ctx, *this, bucket, prefix, continuationToken, delimiter, maxKeys, startAfter);
  if (!page) return page;
  for (cmd::ObjectInfo& oi : page->Objects) oi.ETag = ascii::ToLower(oi.ETag);
  return page;
}

Result<cmd::PartInfo> ossBackendClient::PutObjectPart(const Context& ctx, const std::string& bucket,
                                                      const std::string& object, const std::string& uploadID,
                                                      int64_t partID, cmd::PutObjReader& data,
                                                      const cmd::ObjectOptions& opts) {
  prepareRequestHeaders();
  auto part = s3BackendClient::PutObjectPart(ctx, bucket, object, uploadID, partID, data, opts);
  // The caller later returns this value in its completion list, where CompleteMultipartUpload
  // turns it to upper case again.
  if (part) part->ETag = ascii::ToLower(part->ETag);
  return part;
}

Result<cmd::ListPartsInfo> ossBackendClient::ListObjectParts(const Context& ctx, const std::string& bucket,
                                                             const std::string& object, const std::string& uploadID,
                                                             int64_t partNumberMarker, int64_t maxParts,
                                                             const cmd::ObjectOptions& opts) {
  auto page = s3BackendClient::ListObjectParts(ctx, bucket, object, uploadID, partNumberMarker, maxParts, opts);
  if (!page) return page;
  // Listed ETags also lose their quotes here, so that they equal the ones PutObjectPart returned
  // for the same parts.
  for (cmd::PartInfo& p : page->Parts) p.ETag = cmd::canonicalizeETag(ascii::ToLower(p.ETag));
  return page;
}

Result<cmd::ObjectInfo> ossBackendClient::CompleteMultipartUpload(const Context& ctx, const std::string& bucket,
                                                                  const std::string& object,
                                                                  const std::string& uploadID,
                                                                  const std::vector<cmd::CompletePart>& parts,
                                                                  const cmd::ObjectOptions& opts) {
  // Reads a single page starting at marker 0; if the listing fails, its error ends the call before
  // any completion is sent.
  VORERERO_TRY(cmd::ListPartsInfo listed, ListObjectParts(ctx, bucket, object, uploadID, 0, kProviderPageSize, opts));
  // Null means that no part is too small. A refusal here comes before the completion request, so
  // the upload stays open and the caller can still replace the part.
  if (const cmd::PartInfo* small = firstTooSmallPart(listed.Parts)) {
    Error err = cmd::PartTooSmall{
        .PartSize = small->Size, .PartNumber = small->PartNumber, .PartETag = cmd::ToS3ETag(small->ETag)};
    logger::LogIf(ctx, err);
    return Unexpected(err);
  }
  s3client::CompleteMultipartUpload complete;
  complete.Parts.reserve(parts.size());
  for (const cmd::CompletePart& p : parts) {
    // Callers hold lower-case ETags from this client while OSS uses upper case, so "5d41" is sent
    // as "5D41". The caller's part order is kept.
    complete.Parts.push_back({.PartNumber = p.PartNumber, .ETag = ascii::ToUpper(p.ETag)});
  }
  // Calls the S3 client itself rather than the base method, which is why logging and the mapping
  // to object errors are done here.
  auto done = sdk().CompleteMultipartUpload(bucket, object, uploadID, complete);
  if (!done) {
    logger::LogIf(ctx, done.error());
    return Unexpected(cmd::ErrorRespToObjectError(done.error(), std::array<std::string, 2>{bucket, object}));
  }
  // Fields other than the three set below keep their defaults; a caller that needs size or
  // metadata has to ask for them separately.
  cmd::ObjectInfo oi;
  oi.Bucket = done->Bucket;
  oi.Name = done->Key;
  oi.ETag = ascii::ToLower(cmd::canonicalizeETag(done->ETag));
  return oi;
}

}  // namespace vorerero::bridge::router
