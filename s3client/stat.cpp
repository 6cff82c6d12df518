// Object HEAD.
#include "s3client/stat.h"

#include "s3client/client.h"
#include "s3client/operation_helpers.h"
#include "s3client/utils.h"

namespace s3client {

using vorerero::Unexpected;

Result<ObjectInfo> Client::StatObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                      const GetObjectOptions& opts) {
  return statObject(ctx, bucket, object, opts);  // which checks the names
}

namespace {
// What a failed HEAD still tells: the version and whether it is a delete
// marker. It rides on the error for callers that look.
struct headFailure {
  ObjectInfo Info;
  Error Err;
  std::string Message() const { return Err.Message(); }
  Error Unwrap() const { return Err; }
};
}  // namespace

Result<ObjectInfo> Client::statObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                      const GetObjectOptions& opts) {
  VORERERO_TRY(requestMetadata m, objectRequest(bucket, object));
  m.CustomHeader = opts.Header();
  if (opts.ReplicationDeleteMarker) http::HeaderSet(m.CustomHeader, "X-Dezod-Source-DeleteMarker", "true");
  if (!opts.VersionID.empty()) m.QueryValues["versionId"] = {opts.VersionID};
  m.ContentSHA256Hex = emptySHA256Hex();
  VORERERO_TRY(http::Response resp, executeMethod(ctx, "HEAD", m));
  replyGuard guard(&resp);
  if (resp.StatusCode == 200 || resp.StatusCode == 206) return ToObjectInfo(bucket, object, resp.Headers);
  ObjectInfo info;
  info.VersionID = http::HeaderGet(resp.Headers, "X-Amz-Version-Id");
  info.IsDeleteMarker = http::HeaderGet(resp.Headers, "X-Amz-Delete-Marker") == "true";
  return Unexpected(headFailure{std::move(info), httpRespToErrorResponse(&resp, bucket, object)});
}

const ObjectInfo* FailedHeadInfo(const Error& err) {
  const auto* f = vorerero::errors::As<headFailure>(err);
  return f ? &f->Info : nullptr;
}

Result<ObjectInfo> Client::HeadObject(const Context& ctx, const std::string& bucket, const std::string& object) {
  VORERERO_TRY(ObjectInfo info, StatObject(ctx, bucket, object, GetObjectOptions{}));
  // The content type of this reply alone; a reply without one reports
  // none, never a value left in the raw header record by an earlier reply.
  std::string type = http::HeaderGet(info.Metadata, "Content-Type");
  size_t start = type.find_first_not_of(" \t\r\n");
  size_t end = type.find_last_not_of(" \t\r\n");
  info.ContentType = start == std::string::npos ? "" : type.substr(start, end - start + 1);
  return info;
}

}  // namespace s3client
