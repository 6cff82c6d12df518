/*
 * Turns a failure of the storage client into the object layer's error, trying the most specific
 * evidence first. The client's own conditions come first, then phrases in the message, then the
 * first item of a service reply. What matches nothing is returned unchanged.
 */
#include "cmd/gateway/gcs/object_errors.h"

#include "cmd/errors/api_error_values.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/gateway/gcs/storage_client.h"

namespace vorerero::cmd::gcs {

Error gcsToObjectError(const Error& err, std::string_view bucket, std::string_view object, std::string_view uploadID) {
  if (!err) return {};
  const std::string b(bucket), o(object);
  if (errors::Is(err, ErrBucketNotExist)) return BucketNotFound{.Bucket = b, .Object = {}};
  if (errors::Is(err, ErrObjectNotExist)) {
    // With an upload id given, the missing object stands for the upload itself.
    if (!uploadID.empty()) return InvalidUploadID{.UploadID = std::string(uploadID)};
    return ObjectNotFound{.Bucket = b, .Object = o};
  }
  const std::string text = err.Message();
  // Matched by text because these arrive as plain errors from the token source: signRS256 writes
  // the first phrase and the token endpoint's error word supplies the second. Rewording either one
  // breaks the match.
  if (text.find("private key should be a PEM or plain PKCS1 or PKCS8") != std::string::npos ||
      text.find("invalid_grant") != std::string::npos) {
    return errAuthenticationFailed;
  }
  const auto* ge = errors::As<GoogleAPIError>(err);
  // Also guarantees that front() below has an item to return.
  if (ge == nullptr || ge->Errors.empty()) return err;
  const GoogleErrorItem& first = ge->Errors.front();
  if (first.Reason == "invalid") return BucketNameInvalid{.Bucket = b, .Object = {}};
  if (first.Reason == "conflict") {
    // Both messages must match to the letter; any other conflict is taken as a bucket that is not
    // empty.
    if (first.Message == "You already own this bucket. Please select another name.") {
      return BucketAlreadyOwnedByYou{.Bucket = b, .Object = {}};
    }
    if (first.Message == "Sorry, that name is not available. Please try a different one.") {
      return BucketAlreadyExists{.Bucket = b, .Object = {}};
    }
    return BucketNotEmpty{.Bucket = b, .Object = {}};
  }
  if (first.Reason == "notFound") {
    if (!o.empty()) return ObjectNotFound{.Bucket = b, .Object = o};
    return BucketNotFound{.Bucket = b, .Object = {}};
  }
  if (first.Reason == "required" || first.Reason == "forbidden" || first.Reason == "keyInvalid") {
    return PrefixAccessDenied{.Bucket = b, .Object = o};
  }
  return err;
}

}  // namespace vorerero::cmd::gcs
