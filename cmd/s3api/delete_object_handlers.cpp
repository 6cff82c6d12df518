// DELETE of an object or of one of its versions, and the multi-object
// delete. Deletes go to the registry alone, which records them and leaves
// the stored bytes to background tasks.
#include "cmd/api_error_mapping.h"
#include "cmd/api_error_response.h"
#include "cmd/api_errors.h"
#include "cmd/api_response.h"
#include "cmd/auth/auth_type.h"
#include "cmd/auth/authorization.h"
#include "cmd/auth/signature_v4_utils.h"
#include "cmd/logger/logger.h"
#include "cmd/object_api_errors.h"
#include "cmd/request_limits.h"
#include "cmd/s3api/conventions.h"
#include "cmd/s3api/object_request.h"
#include "cmd/s3api/put_object_headers.h"
#include "cmd/s3api/request_names.h"
#include "cmd/s3api/upload_body.h"
#include "cmd/web_context.h"
#include "cmd/xml_decoder.h"
#include "pkg/base/encoding.h"
#include "pkg/hash/reader.h"

namespace vorerero::cmd {

namespace {

// S3's limit on the keys of one request.
constexpr size_t maxDeleteList = 1000;
// A thousand entries of the longest keys with version ids, and the XML
// around them.
constexpr int64_t maxMultiDeleteBody = maxXMLRequestBody;
// An anonymous caller's list is read before any decision and held whole:
// over a thousand short keys fit, and a crowd of such callers holds little.
constexpr int64_t maxAnonymousMultiDeleteBody = int64_t{64} * 1024;

struct verifiedBody {
  std::string bytes;
  APIError err;  // empty Code when the body is good
};

// The whole body, checked against its Content-MD5 (md5, raw), its
// x-amz-checksum-* header (which newer clients send instead, as S3
// accepts) and, when signed, its payload hash.
verifiedBody readVerifiedBody(const Context& ctx, http::Request& r, AuthType authType, const std::string& md5) {
  uploadBody upload = openUploadBody(r, authType);
  if (upload.code != ErrNone) return {.err = getAPIError(upload.code)};
  Result<std::unique_ptr<hash::Reader>> hashed = newVerifyingReader(upload, r.ContentLength, encoding::HexEncode(md5));
  if (!hashed) return {.err = getAPIError(lowerLayerCode(hashed.error()))};
  Result<std::string> body = io::ReadAll(**hashed);
  if (body) return {.bytes = std::move(*body)};
  APIError err = uploadFailure(upload, body.error());
  if (err.HTTPStatusCode >= 500) logger::LogIf(ctx, body.error());
  return {.err = std::move(err)};
}

}  // namespace

void vorereroHandlers::DeleteObjectHandler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = newContext(r, w, "DeleteObject");
  const std::string bucket = r.Vars["bucket"];
  const std::string object = r.Vars["object"];
  const std::string versionID = http::ValuesGet(r.URL.Query(), "versionId");

  std::string_view action = versionID.empty() ? "s3:DeleteObject" : "s3:DeleteObjectVersion";
  if (auto [authType, code] = authRequest(ctx, r, action, bucket, object); code != ErrNone) {
    WriteErrorResponse(w, code, r.URL);
    return;
  }
  Result<conf::VirtualBucket> vb = Bridge().GetBucket(ctx, bucket);
  if (!vb) {
    WriteErrorResponse(w, lowerLayerCode(vb.error()), r.URL);
    return;
  }
  Result<std::shared_ptr<MiddlewareLayer>> registry = newRegistryLayer(Services());
  if (!registry) {
    WriteErrorResponse(w, lowerLayerCode(registry.error()), r.URL);
    return;
  }
  Result<ObjectInfo> deleted = (*registry)->DeleteObject(ctx, *vb, object, ObjectOptions{.VersionID = versionID});
  ObjectInfo info;
  if (deleted) {
    info = std::move(*deleted);
  } else if (!errors::As<PartialDelete>(deleted.error()) && !errors::As<ObjectNotFound>(deleted.error())) {
    WriteErrorResponse(w, lowerLayerCode(deleted.error()), r.URL);
    return;
  }
  // A key that does not exist is deleted all the same, as S3 answers.
  setPutObjHeaders(w, info, true);
  WriteSuccessNoContent(w);
}

void vorereroHandlers::DeleteMultipleObjectsHandler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = newContext(r, w, "DeleteMultipleObjects");
  const std::string bucket = r.Vars["bucket"];

  if (r.ContentLength <= 0) {
    WriteErrorResponse(w, ErrMissingContentLength, r.URL);
    return;
  }
  if (!r.Header.contains("Content-Md5") && !hasChecksumValueHeader(r.Header)) {
    WriteErrorResponse(w, ErrMissingContentMD5, r.URL);
    return;
  }
  // Nobody makes the server hold a body before it knows who sends it; an
  // anonymous caller has nothing to prove, its keys are decided one by one.
  const AuthType authType = GetRequestAuthType(r);
  if (authType != authTypeAnonymous) {
    if (APIErrorCode code = CheckRequestAuthType(ctx, r, authenticateOnlyAction, bucket, ""); code != ErrNone) {
      WriteErrorResponse(w, code, r.URL);
      return;
    }
  }
  if (r.ContentLength > (authType == authTypeAnonymous ? maxAnonymousMultiDeleteBody : maxMultiDeleteBody)) {
    WriteErrorResponse(w, ErrEntityTooLarge, r.URL);
    return;
  }
  std::optional<std::string> md5 = contentMD5(ctx, w, r);
  if (!md5) return;
  verifiedBody body = readVerifiedBody(ctx, r, authType, *md5);
  if (!body.err.Code.empty()) {
    writeErrorResponse(ctx, w, body.err, r.URL, false);
    return;
  }
  DeleteObjectsRequest request;
  io::StringReader in(body.bytes);
  if (Error err = xmlDecoder(in, request, r.ContentLength)) {
    logger::LogIf(ctx, err);
    WriteErrorResponse(w, ErrMalformedXML, r.URL);
    return;
  }
  if (request.Objects.size() > maxDeleteList) {
    WriteErrorResponse(w, ErrMalformedXML, r.URL);
    return;
  }
  // The body's names are checked as the route's are, before any key is
  // decided on.
  for (const ObjectIdentifier& o : request.Objects) {
    APIErrorCode code = checkObjectKeyText(o.ObjectName);
    if (code == ErrNone) code = checkParameterText(o.VersionID);
    if (code != ErrNone) {
      WriteErrorResponse(w, code, r.URL);
      return;
    }
  }

  Result<conf::VirtualBucket> vb = Bridge().GetBucket(ctx, bucket);
  if (!vb) {
    APIErrorCode code = lowerLayerCode(vb.error());
    if (code != ErrNoSuchBucket) {
      logger::LogIf(ctx, vb.error());
      code = ErrInternalError;
    }
    WriteErrorResponse(w, code, r.URL);
    return;
  }
  Result<std::shared_ptr<MiddlewareLayer>> registry = newRegistryLayer(Services());
  if (!registry) {
    WriteErrorResponse(w, lowerLayerCode(registry.error()), r.URL);
    return;
  }

  std::vector<std::variant<ObjectIdentifier, ObjectVersionIdentifier>> deleted;
  std::vector<DeleteError> failed;
  auto fail = [&](const ObjectIdentifier& o, APIErrorCode code) {
    APIError row = getAPIError(code);
    failed.push_back({.Code = row.Code, .Message = row.Description, .Key = o.ObjectName, .VersionID = o.VersionID});
  };
  for (const ObjectIdentifier& o : request.Objects) {
    // Each key is its own decision: an object-level Deny or a missing
    // version right refuses that key alone.
    std::string_view action = o.VersionID.empty() ? "s3:DeleteObject" : "s3:DeleteObjectVersion";
    if (APIErrorCode code = CheckRequestAuthType(ctx, r, action, bucket, o.ObjectName); code != ErrNone) {
      fail(o, code);
      continue;
    }
    Result<ObjectInfo> result =
        (*registry)->DeleteObject(ctx, *vb, o.ObjectName, ObjectOptions{.VersionID = o.VersionID});
    if (!result) {
      fail(o, lowerLayerCode(result.error()));
      continue;
    }
    if (vb->Versioning == "Disabled") {
      deleted.emplace_back(ObjectIdentifier{.ObjectName = o.ObjectName});
      continue;
    }
    ObjectVersionIdentifier v;
    v.ObjectName = o.ObjectName;
    v.VersionID = o.VersionID;
    v.DeleteMarker = result->IsDeleteMarker;
    if (result->IsDeleteMarker) v.DeleteMarkerVersionID = result->VersionID;
    deleted.emplace_back(std::move(v));
  }
  WriteSuccessResponseXML(w, encodeResponse(generateMultiDeleteResponse(request.Quiet, deleted, failed)));
}

}  // namespace vorerero::cmd
