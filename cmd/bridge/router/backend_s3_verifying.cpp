/*
 * Puts local checks in front of multipart completion and copy, and answers V2 listings from V1
 * pages, for S3 clients of several providers. The overrides pass *this to shared procedures, which
 * reach the provider through s3BackendClient's own operations and so do not come back into the
 * override. A completion check that returns an error ends the call there; an empty one leads to
 * the plain completion with the arguments unchanged.
 */
#include "cmd/bridge/router/backend_s3_verifying.h"

#include "cmd/bridge/router/backend_s3_procedures.h"

namespace vorerero::bridge::router {

// One listing serves two checks: an id that is not open gives InvalidUploadID, even if the
// object's name is missing too, and ObjectNotFound is left for an open id when the pages read do
// not show that name. The completion must come last, since it closes the upload and the lookup
// would no longer find it.
Result<cmd::ObjectInfo> exoscaleBackendClient::CompleteMultipartUpload(const Context& ctx, const std::string& bucket,
                                                                       const std::string& object,
                                                                       const std::string& uploadID,
                                                                       const std::vector<cmd::CompletePart>& parts,
                                                                       const cmd::ObjectOptions& opts) {
  if (Error err = lookUpUpload(ctx, *this, bucket, object, uploadID, /*checkName=*/true)) return Unexpected(err);
  return s3BackendClient::CompleteMultipartUpload(ctx, bucket, object, uploadID, parts, opts);
}

// The conditions are tested on a fresh read of the source, not on srcInfo, which is only passed on
// to the copy.
Result<cmd::ObjectInfo> exoscaleBackendClient::CopyObject(const Context& ctx, const std::string& srcBucket,
                                                          const std::string& srcObject, const std::string& destBucket,
                                                          const std::string& destObject, const cmd::ObjectInfo& srcInfo,
                                                          const cmd::ObjectOptions& srcOpts,
                                                          const cmd::ObjectOptions& destOpts) {
  return copyIfConditionsHold(ctx, *this, srcBucket, srcObject, destBucket, destObject, srcInfo, srcOpts, destOpts);
}

// Part sizes are not checked ahead of the completion, so a part that is too small is left for the
// provider to answer.
Result<cmd::ObjectInfo> pilwBackendClient::CompleteMultipartUpload(const Context& ctx, const std::string& bucket,
                                                                   const std::string& object,
                                                                   const std::string& uploadID,
                                                                   const std::vector<cmd::CompletePart>& parts,
                                                                   const cmd::ObjectOptions& opts) {
  if (Error err = lookUpUpload(ctx, *this, bucket, object, uploadID, /*checkName=*/true)) return Unexpected(err);
  return s3BackendClient::CompleteMultipartUpload(ctx, bucket, object, uploadID, parts, opts);
}

// An unmet condition or a failed read of the source ends the call before the copy is requested.
Result<cmd::ObjectInfo> pilwBackendClient::CopyObject(const Context& ctx, const std::string& srcBucket,
                                                      const std::string& srcObject, const std::string& destBucket,
                                                      const std::string& destObject, const cmd::ObjectInfo& srcInfo,
                                                      const cmd::ObjectOptions& srcOpts,
                                                      const cmd::ObjectOptions& destOpts) {
  return copyIfConditionsHold(ctx, *this, srcBucket, srcObject, destBucket, destObject, srcInfo, srcOpts, destOpts);
}

// The unnamed bool is the fetchOwner flag: listV2FromV1 has no parameter for it, so its value does
// not change the result.
Result<cmd::ListObjectsV2Info> pilwBackendClient::ListObjectsV2(const Context& ctx, const std::string& bucket,
                                                                const std::string& prefix,
                                                                const std::string& continuationToken,
                                                                const std::string& delimiter, int64_t maxKeys, bool,
                                                                const std::string& startAfter) {
  return listV2FromV1(ctx, *this, bucket, prefix, continuationToken, delimiter, maxKeys, startAfter);
}

Result<cmd::ObjectInfo> huaweiBackendClient::CompleteMultipartUpload(const Context& ctx, const std::string& bucket,
                                                                     const std::string& object,
                                                                     const std::string& uploadID,
                                                                     const std::vector<cmd::CompletePart>& parts,
                                                                     const cmd::ObjectOptions& opts) {
  // Lenient: if the second page fails after 1000 parts, the first 999 are checked and the 1000th
  // is taken as the last; if the first page fails, no size is checked and the completion goes
  // ahead. A context found cancelled before a page is requested still ends the call.
  if (Error err = checkPartSizes(ctx, *this, bucket, object, uploadID, opts, /*strict=*/false)) {
    return Unexpected(err);
  }
  return s3BackendClient::CompleteMultipartUpload(ctx, bucket, object, uploadID, parts, opts);
}

// startAfter counts only while continuationToken is empty, so a caller that pages on must hand
// back the token of the page before.
Result<cmd::ListObjectsV2Info> huaweiBackendClient::ListObjectsV2(const Context& ctx, const std::string& bucket,
                                                                  const std::string& prefix,
                                                                  const std::string& continuationToken,
                                                                  const std::string& delimiter, int64_t maxKeys, bool,
                                                                  const std::string& startAfter) {
  return listV2FromV1(ctx, *this, bucket, prefix, continuationToken, delimiter, maxKeys, startAfter);
}

Result<cmd::ObjectInfo> dreamHostAndDigitalQuirksBackendClient::CompleteMultipartUpload(
    const Context& ctx, const std::string& bucket, const std::string& object, const std::string& uploadID,
    const std::vector<cmd::CompletePart>& parts, const cmd::ObjectOptions& opts) {
  // The lookup goes first so that an id that is not open is answered with InvalidUploadID rather
  // than with the part listing's error for it. With checkName off, an open id is enough to pass.
  if (Error err = lookUpUpload(ctx, *this, bucket, object, uploadID, /*checkName=*/false)) return Unexpected(err);
  // Strict: sizes that could not be listed count as unchecked, so a failed or stuck listing ends
  // the call. Of two parts, a first one of 5242879 bytes is refused and one of 5242880 passes,
  // whatever the size of the second.
  if (Error err = checkPartSizes(ctx, *this, bucket, object, uploadID, opts, /*strict=*/true)) {
    return Unexpected(err);
  }
  return s3BackendClient::CompleteMultipartUpload(ctx, bucket, object, uploadID, parts, opts);
}

Result<cmd::ObjectInfo> dreamHostAndDigitalQuirksBackendClient::CopyObject(
    const Context& ctx, const std::string& srcBucket, const std::string& srcObject, const std::string& destBucket,
    const std::string& destObject, const cmd::ObjectInfo& srcInfo, const cmd::ObjectOptions& srcOpts,
    const cmd::ObjectOptions& destOpts) {
  return copyIfConditionsHold(ctx, *this, srcBucket, srcObject, destBucket, destObject, srcInfo, srcOpts, destOpts);
}

// Each call makes one V1 request and keeps nothing for the next, so the position in the listing
// lives only in the token handed to the caller.
Result<cmd::ListObjectsV2Info> dreamHostAndDigitalQuirksBackendClient::ListObjectsV2(
    const Context& ctx, const std::string& bucket, const std::string& prefix, const std::string& continuationToken,
    const std::string& delimiter, int64_t maxKeys, bool, const std::string& startAfter) {
  return listV2FromV1(ctx, *this, bucket, prefix, continuationToken, delimiter, maxKeys, startAfter);
}

}  // namespace vorerero::bridge::router
