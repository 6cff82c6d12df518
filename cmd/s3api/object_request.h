// Small steps the object handlers share: the code of a lower layer's
// error, the byte range a range header asks for, and the Content-MD5.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cmd/errors/api_errors.h"
#include "cmd/httprange.h"
#include "cmd/request_paths.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/http/request.h"
#include "pkg/objectregistry/args.h"

namespace vorerero::cmd {

// The code of an error of the facade, a reader or a chain, mapped without
// the request's information.
APIErrorCode lowerLayerCode(const Error& err);

struct requestedRange {
  std::optional<HTTPRangeSpec> spec;
  // ErrInvalidRange for a range that no object can satisfy.
  APIErrorCode code = ErrNone;
  const HTTPRangeSpec* get() const { return spec ? &*spec : nullptr; }
};
// The range of a "Range" or "x-amz-copy-source-range" value. An empty value
// and one not in the bytes form (logged) ask for the whole object.
requestedRange parseRangeHeader(const Context& ctx, const std::string& value);

// The right that reading an object asks: a named version is its own right.
inline std::string_view readAction(const std::string& versionID) {
  return versionID.empty() ? "s3:GetObject" : "s3:GetObjectVersion";
}

// The bucket, object and version that "X-Amz-Copy-Source" names, its query
// escaping undone (the value as sent when that fails).
BucketObjectVersion copySourceOf(const http::Request& r);

// The raw Content-MD5 digest, empty without the header. An empty value or
// one that is not base64 is logged and answered InvalidDigest: none.
std::optional<std::string> contentMD5(const Context& ctx, http::ResponseWriter& w, const http::Request& r);

// What a write sets that the gateway could be asked to protect.
enum class writeKind {
  // A new object or upload (PutObject, CopyObject, CreateMultipartUpload):
  // its encryption, object lock and tags.
  object,
  // The data of an upload (UploadPart, UploadPartCopy,
  // CompleteMultipartUpload): its encryption keys.
  data,
};

// ErrNotImplemented when the request asks for a protection the gateway
// does not give (SSE-S3 or SSE-KMS, object lock, tags), so no caller is
// told it is in place; ErrInvalidEncryptionMethod for SSE-C headers (the
// copy-source ones too, unless copy: a copy reads its source with them);
// ErrNone otherwise.
APIErrorCode unhonouredWriteHeaders(const http::Request& r, writeKind kind, bool copy = false);

// The condition of a PutObject or CompleteMultipartUpload: If-None-Match
// "*" and If-Match with an ETag, quoted or not. Nothing for a condition S3
// does not offer on a write (If-None-Match with an ETag).
std::optional<objectregistry::WriteCondition> writeConditionOf(const http::Request& r);

}  // namespace vorerero::cmd
