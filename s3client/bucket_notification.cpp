// The notification configuration of a bucket.
#include "s3client/client.h"
#include "s3client/operation_helpers.h"
#include "s3client/pkg/notification/notification.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/subresource_call.h"

namespace s3client {

// Writes and reads a bucket's notification document through the shared subresource helpers. A
// write PUTs the whole configuration, with the digest and payload hash of its body, so it replaces
// what was there. Reading is split: the public call checks the name, then the private one sends
// the request and parses the reply.
Error Client::SetBucketNotification(const Context& ctx, const std::string& bucket,
                                    const notification::Configuration& config) {
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidBucketName(bucket));
  const std::string body = config.MarshalXML();
  return sendSubresourceNoReply(
      *this, ctx, bucket,
      {.method = "PUT", .key = "notification", .body = &body, .contentMD5 = true, .hash = payloadHash::kBody});
}

Error Client::RemoveAllBucketNotification(const Context& ctx, const std::string& bucket) {
  // S3 has no DELETE for this subresource; storing an empty document clears it.
  return SetBucketNotification(ctx, bucket, notification::Configuration{});
}

Result<notification::Configuration> Client::GetBucketNotification(const Context& ctx, const std::string& bucket) {
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidBucketName(bucket));
  return getBucketNotification(ctx, bucket);
}

Result<notification::Configuration> Client::getBucketNotification(const Context& ctx, const std::string& bucket) {
  VORERERO_TRY(
      http::Response resp,
      sendSubresource(*this, ctx, bucket, {.method = "GET", .key = "notification", .hash = payloadHash::kEmpty}));
  // Set before the read, so it also covers the early return when reading fails.
  replyGuard guard(&resp);
  VORERERO_TRY(std::string body, readReplyBody(resp));
  return notification::Configuration::UnmarshalXML(body);
}

}  // namespace s3client
