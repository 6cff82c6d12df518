// Upstream S3 error replies as object-layer records.
#include "cmd/errors/api_error_mapping.h"
#include "cmd/errors/net_errors.h"
#include "cmd/errors/object_api_errors.h"
#include "pkg/hash/errors.h"
#include "s3client/error_response.h"

namespace vorerero::cmd {

// Chooses the record by the Code string of the S3 reply. An error that carries no such reply, or a
// code not listed here, is returned as it came, so the caller keeps the original cause.
Error ErrorRespToObjectError(const Error& err, std::span<const std::string> params) {
  if (!err) return {};
  std::string bucket = params.empty() ? std::string() : params[0];
  // The object is taken from exactly two params. With any other count it stays empty, and
  // NoSuchKey below then becomes BucketNotFound.
  std::string object = params.size() == 2 ? params[1] : std::string();
  // Tested before the reply is looked for, so a connection failure becomes BackendDown and is not
  // handed back raw by the null check.
  if (isNetworkOrHostDown(err)) return BackendDown{};
  const s3client::ErrorResponse* resp = s3client::AsErrorResponse(err);
  if (resp == nullptr) return err;
  const std::string& code = resp->Code;
  if (code == "NoSuchKey") {
    if (!object.empty()) return ObjectNotFound{.Bucket = bucket, .Object = object};
    return BucketNotFound{.Bucket = bucket};
  }
  if (code == "NoSuchBucket") return BucketNotFound{.Bucket = bucket};
  if (code == "AccessDenied") return PrefixAccessDenied{.Bucket = bucket, .Object = object};
  if (code == "InvalidBucketName") return BucketNameInvalid{.Bucket = bucket};
  // From here on most records are built with default fields: the type alone carries the meaning,
  // and neither bucket nor object is filled in.
  if (code == "InvalidPart") return InvalidPart{};
  if (code == "NoSuchUpload") return InvalidUploadID{};
  if (code == "BucketNotEmpty") return BucketNotEmpty{};
  if (code == "EntityTooSmall") return PartTooSmall{};
  if (code == "NoSuchBucketPolicy") return BucketPolicyNotFound{};
  if (code == "BucketAlreadyOwnedByYou") return BucketAlreadyOwnedByYou{};
  if (code == "XDezodInvalidObjectName") return ObjectNameInvalid{};
  if (code == "XAmzContentSHA256Mismatch") return hash::SHA256Mismatch{};
  return err;
}

}  // namespace vorerero::cmd
