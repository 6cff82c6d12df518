/*
 * Tests user metadata names ahead of the three operations that hand metadata to the provider, then
 * passes the call on to s3BackendClient with its arguments unchanged. isValidMetadata is the
 * shared gate: an empty Error lets the call through, and an error becomes the call's result.
 */
#include "cmd/bridge/router/backend_s3_quirks.h"

#include "cmd/bridge/router/metadata_quirks.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/logger/logger.h"

namespace vorerero::bridge::router {

Error metadataQuirksBackendClient::isValidMetadata(const Context& ctx, const cmd::Metadata& metadata) const {
  // Empty metadata passes, and the first refused name ends the loop, so one call logs at most one
  // error.
  for (const auto& [name, value] : metadata) {
    if (!unsupportedMetadataKey(name)) continue;
    Error err = cmd::UnsupportedMetadata{};
    logger::LogIf(ctx, err);
    return err;
  }
  return {};
}

Result<std::string> metadataQuirksBackendClient::NewMultipartUpload(const Context& ctx, const std::string& bucket,
                                                                    const std::string& object,
                                                                    const cmd::ObjectOptions& opts) {
  // A multipart upload gets its metadata when it is opened, so the test belongs here and not with
  // the completion.
  if (Error err = isValidMetadata(ctx, opts.UserDefined)) return Unexpected(err);
  return s3BackendClient::NewMultipartUpload(ctx, bucket, object, opts);
}

Result<cmd::ObjectInfo> metadataQuirksBackendClient::PutObject(const Context& ctx, const std::string& bucket,
                                                               const std::string& object, cmd::PutObjReader& data,
                                                               const cmd::ObjectOptions& opts) {
  // Refusing here leaves data unread.
  if (Error err = isValidMetadata(ctx, opts.UserDefined)) return Unexpected(err);
  return s3BackendClient::PutObject(ctx, bucket, object, data, opts);
}

Result<cmd::ObjectInfo> metadataQuirksBackendClient::CopyObject(
    const Context& ctx, const std::string& srcBucket, const std::string& srcObject, const std::string& destBucket,
    const std::string& destObject, const cmd::ObjectInfo& srcInfo, const cmd::ObjectOptions& srcOpts,
    const cmd::ObjectOptions& destOpts) {
  // destOpts.UserDefined takes no part in this test.
  if (Error err = isValidMetadata(ctx, srcInfo.UserDefined)) return Unexpected(err);
  return s3BackendClient::CopyObject(ctx, srcBucket, srcObject, destBucket, destObject, srcInfo, srcOpts, destOpts);
}

}  // namespace vorerero::bridge::router
