// GET and HEAD of an object.
#include <array>

#include "cmd/api_headers.h"
#include "cmd/auth/auth_type.h"
#include "cmd/auth/authorization.h"
#include "cmd/auth/iam_services.h"
#include "cmd/auth/text.h"
#include "cmd/errors/api_error_mapping.h"
#include "cmd/errors/api_error_response.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/logger/logger.h"
#include "cmd/object_decryption.h"
#include "cmd/preconditions.h"
#include "cmd/s3api/conventions.h"
#include "cmd/s3api/object_reads.h"
#include "cmd/s3api/object_request.h"
#include "cmd/s3api/put_object_headers.h"
#include "cmd/web_context.h"
#include "pkg/base/file_range.h"
#include "pkg/ioutil/write_on_closer.h"

namespace vorerero::cmd {

namespace {

// Big enough that a large object streams in few writes, small enough to
// hold one per request.
constexpr size_t kCopyBufferSize = size_t{256} * 1024;

// Before any byte of the reply: the error reply goes out with the headers
// set before the object's (its length and range are the server's to frame).
void writeReadFailure(http::ResponseWriter& w, const http::Request& r, const Error& err, http::Header before) {
  w.Headers() = std::move(before);
  WriteErrorResponse(w, errorResponseToAPIError(err), r.URL);
}

// The latest version is a delete marker: as S3, the key reads as missing
// when no version was named, and a named marker cannot be read.
void writeDeleteMarkerReply(http::ResponseWriter& w, const http::Request& r, const ObjectInfo& info,
                            const std::string& versionID) {
  http::HeaderSet(w.Headers(), "X-Amz-Delete-Marker", "true");
  if (!info.VersionID.empty()) http::HeaderSet(w.Headers(), "X-Amz-Version-Id", info.VersionID);
  WriteErrorResponse(w, versionID.empty() ? ErrNoSuchKey : ErrMethodNotAllowed, r.URL);
}

// The reply to a refused GET or HEAD: an anonymous caller who may list the
// bucket learns that the key does not exist; everyone else gets the
// refusal.
APIErrorCode refusalCode(const Context& ctx, const vorereroHandlers& h, const http::Request& r,
                         const std::string& bucket, const std::string& object, const std::string& versionID,
                         APIErrorCode refused) {
  if (GetRequestAuthType(r) != authTypeAnonymous || refused != ErrAccessDenied) return refused;
  policy::Args args{.AccountName = "",
                    .Action = "s3:ListBucket",
                    .BucketName = bucket,
                    .ConditionValues = GetConditionValues(r, "", ""),
                    .IsOwner = false,
                    .ObjectName = ""};
  const auto& allowed = globalIAMServices().isS3Allowed;
  if (!allowed) return refused;
  auto listable = allowed(ctx, args);
  if (!listable || !*listable) return refused;
  auto [info, code] = headObject(ctx, h, bucket, object, versionID);
  if (code == ErrNoSuchKey || (code == ErrNone && info.IsDeleteMarker && versionID.empty())) return ErrNoSuchKey;
  return refused;
}

std::string versionIDOf(const http::Request& r) { return http::ValuesGet(r.URL.Query(), "versionId"); }

void setBackendHeader(http::ResponseWriter& w, const ObjectInfo& info) {
  if (!info.BackendID.empty()) http::HeaderSet(w.Headers(), "X-Brx-Backend", info.BackendID);
}

// The stored checksum, for a client that asks with x-amz-checksum-mode.
void setRequestedChecksumHeaders(http::ResponseWriter& w, const http::Request& r, const ObjectInfo& info) {
  if (authtext::lower(http::HeaderGet(r.Header, "X-Amz-Checksum-Mode")) != "enabled") return;
  setChecksumHeaders(w, info.Checksum);
}

}  // namespace

objectRead getObject(const Context& ctx, const vorereroHandlers& h, const http::Request& r, const std::string& bucket,
                     const std::string& object, const std::string& versionID, const HTTPRangeSpec* rs) {
  Result<conf::VirtualBucket> vb = h.Bridge().GetBucket(ctx, bucket);
  if (!vb) return {nullptr, ErrNoSuchBucket};
  Result<std::shared_ptr<MiddlewareLayer>> chain = newObjectReadChain(ctx, h.Services(), *vb, true);
  if (!chain) return {nullptr, lowerLayerCode(chain.error())};
  Result<std::unique_ptr<GetObjectReader>> reader =
      (*chain)->GetObjectNInfo(ctx, *vb, object, rs, r.Header, readLock, ObjectOptions{.VersionID = versionID});
  if (!reader) return {nullptr, lowerLayerCode(reader.error())};
  return {std::move(*reader), ErrNone};
}

Error sendObjectBody(http::ResponseWriter& w, GetObjectReader& reader, bool partial, bool& started) {
  started = false;
  ioutil::WriteOnCloser out(w);
  // The status goes out with the first byte: until then a failure can
  // still be answered as one, ranged or not.
  auto begin = [&] {
    if (partial && !started) w.WriteHeader(206);
    started = true;
  };
  // A file found shorter than the stream's length is refused before
  // anything of the reply went out.
  if (auto file = io::TakeFileRange(reader)) {
    VORERERO_RETURN_IF_ERROR(io::CheckFileRange(*file));
    begin();
    VORERERO_RETURN_IF_ERROR(io::WriteFileRange(w, *file));
    return out.Close();
  }
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
  for (;;) {
    VORERERO_TRY(size_t n, reader.Read(std::span<char>(buf.get(), kCopyBufferSize)));
    if (n == 0) break;
    begin();
    VORERERO_RETURN_IF_ERROR(out.Write(std::span<const char>(buf.get(), n)));
  }
  begin();
  return out.Close();
}

std::pair<ObjectInfo, APIErrorCode> headObject(const Context& ctx, const vorereroHandlers& h, const std::string& bucket,
                                               const std::string& object, const std::string& versionID) {
  Result<conf::VirtualBucket> vb = h.Bridge().GetBucket(ctx, bucket);
  if (!vb) return {ObjectInfo{}, ErrNoSuchBucket};
  Result<std::shared_ptr<MiddlewareLayer>> registry = newRegistryLayer(h.Services());
  if (!registry) return {ObjectInfo{}, lowerLayerCode(registry.error())};
  Result<ObjectInfo> info = (*registry)->GetObjectInfo(ctx, *vb, object, ObjectOptions{.VersionID = versionID});
  if (!info) return {ObjectInfo{}, lowerLayerCode(info.error())};
  return {std::move(*info), ErrNone};
}

void vorereroHandlers::GetObjectHandler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = newContext(r, w, "GetObject");
  const std::string bucket = r.Vars["bucket"];
  const std::string object = r.Vars["object"];
  const std::string versionID = versionIDOf(r);

  if (APIErrorCode code = CheckRequestAuthType(ctx, r, readAction(versionID), bucket, object); code != ErrNone) {
    WriteErrorResponse(w, refusalCode(ctx, *this, r, bucket, object, versionID, code), r.URL);
    return;
  }

  const requestedRange rs = parseRangeHeader(ctx, http::HeaderGet(r.Header, "Range"));
  if (rs.code != ErrNone) {
    WriteErrorResponse(w, rs.code, r.URL);
    return;
  }
  const HTTPRangeSpec* range = rs.get();

  objectRead got = getObject(ctx, *this, r, bucket, object, versionID, range);
  if (got.code != ErrNone) {
    WriteErrorResponse(w, got.code, r.URL);
    return;
  }
  GetObjectReader& reader = *got.reader;
  ObjectInfo& info = reader.ObjInfo;
  if (info.IsDeleteMarker) {
    writeDeleteMarkerReply(w, r, info, versionID);
    return;
  }
  if (checkPreconditions(Context::Background(), w, r, info)) return;
  http::Header before = w.Headers();
  if (Error err = setObjectHeaders(w, info, range)) {
    w.Headers() = std::move(before);
    WriteErrorResponse(w, lowerLayerCode(err), r.URL);
    return;
  }
  setHeadGetRespHeaders(w, r.URL.Query());
  setBackendHeader(w, info);
  // A range's bytes would not match the whole object's checksum.
  if (range == nullptr) setRequestedChecksumHeaders(w, r, info);

  bool started = false;
  if (Error err = sendObjectBody(w, reader, range != nullptr, started)) {
    logger::LogIf(ctx, err);
    // Only a reply whose status has not gone out can still say why.
    if (!started) writeReadFailure(w, r, err, std::move(before));
  }
}

void vorereroHandlers::HeadObjectHandler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = newContext(r, w, "HeadObject");
  const std::string bucket = r.Vars["bucket"];
  const std::string object = r.Vars["object"];
  const std::string versionID = versionIDOf(r);

  // The registry is asked only once the caller may read: a refused caller
  // costs no lookup beyond what its refusal needs.
  if (APIErrorCode code = CheckRequestAuthType(ctx, r, "s3:GetObject", bucket, object); code != ErrNone) {
    WriteErrorResponse(w, refusalCode(ctx, *this, r, bucket, object, versionID, code), r.URL);
    return;
  }
  auto [info, code] = headObject(ctx, *this, bucket, object, versionID);
  if (code == ErrNone && info.IsDeleteMarker) {
    writeDeleteMarkerReply(w, r, info, versionID);
    return;
  }
  if (code == ErrNoSuchKey) {
    Error missing = ObjectNotFound{.Bucket = bucket, .Object = object};
    logger::LogIf(ctx, missing);
    WriteErrorResponse(w, lowerLayerCode(missing), r.URL);
    return;
  }
  if (code != ErrNone) {
    WriteErrorResponse(w, code, r.URL);
    return;
  }
  // An SSE-C object shows itself only to a caller that brings a key, as a
  // GET's bytes do (no backend is asked, so the key itself is the GET's to
  // check).
  if (Error err = checkSSECReadKey(r.Header, info)) {
    logger::LogIf(ctx, err);
    WriteErrorResponse(w, lowerLayerCode(err), r.URL);
    return;
  }
  if (checkPreconditions(Context::Background(), w, r, info)) return;
  if (Error err = setObjectHeaders(w, info, nullptr)) {
    WriteErrorResponse(w, lowerLayerCode(err), r.URL);
    return;
  }
  setBackendHeader(w, info);
  setRequestedChecksumHeaders(w, r, info);
  w.WriteHeader(200);
}

}  // namespace vorerero::cmd
