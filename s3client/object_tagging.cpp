// An object's tag set.
#include "s3client/client.h"
#include "s3client/operation_helpers.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/pkg/tags/tags.h"
#include "s3client/subresource_call.h"

namespace s3client {

namespace {

// Both names are checked: with an empty object name the request would be
// the bucket's own "?tagging".
Error checkNames(const std::string& bucket, const std::string& object) {
  // The bucket name is checked first, so with two bad names the caller sees the bucket's error.
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidBucketName(bucket));
  return s3utils::CheckValidObjectName(object);
}

}  // namespace

// Names and tags are dealt with before the network: a bad name or a tag set that cannot be written
// returns its error with no request sent.
Error Client::PutObjectTagging(const Context& ctx, const std::string& bucket, const std::string& object,
                               const tags::Tags& tags, const PutObjectTaggingOptions& opts) {
  VORERERO_RETURN_IF_ERROR(checkNames(bucket, object));
  // The call below takes a pointer to this string, so it has to be a local that lives until the
  // request is finished.
  VORERERO_TRY(std::string body, tags.MarshalXML());
  return sendSubresourceNoReply(*this, ctx, bucket,
                                {.method = "PUT",
                                 .key = "tagging",
                                 .body = &body,
                                 .contentMD5 = true,
                                 .object = object,
                                 .versionID = opts.VersionID});
}

Result<tags::Tags> Client::GetObjectTagging(const Context& ctx, const std::string& bucket, const std::string& object,
                                            const GetObjectTaggingOptions& opts) {
  VORERERO_RETURN_IF_ERROR(checkNames(bucket, object));
  VORERERO_TRY(http::Response resp,
               sendSubresource(*this, ctx, bucket,
                               {.method = "GET", .key = "tagging", .object = object, .versionID = opts.VersionID}));
  // Closes the reply on leaving the function, after ParseObjectXML has read the body, and also
  // when parsing fails.
  replyGuard guard(&resp);
  return tags::ParseObjectXML(*resp.Body);
}

Error Client::RemoveObjectTagging(const Context& ctx, const std::string& bucket, const std::string& object,
                                  const RemoveObjectTaggingOptions& opts) {
  VORERERO_RETURN_IF_ERROR(checkNames(bucket, object));
  // The two numbers in accepted are the same, which leaves 204 as the one status taken as success;
  // a 200 comes back as an error.
  return sendSubresourceNoReply(
      *this, ctx, bucket,
      {.method = "DELETE", .key = "tagging", .accepted = {204, 204}, .object = object, .versionID = opts.VersionID});
}

}  // namespace s3client
