// PUT of an object: the body streams through the verifying reader into the
// object write chain, which lands it in the write-back cache.
#include <charconv>

#include "cmd/api_error_mapping.h"
#include "cmd/api_error_response.h"
#include "cmd/api_error_values.h"
#include "cmd/api_headers.h"
#include "cmd/api_response.h"
#include "cmd/auth/auth_type.h"
#include "cmd/auth/authorization.h"
#include "cmd/auth/signature_v4_utils.h"
#include "cmd/auth/streaming_signature_v4.h"
#include "cmd/logger/logger.h"
#include "cmd/put_obj_reader.h"
#include "cmd/request_limits.h"
#include "cmd/request_metadata.h"
#include "cmd/s3api/conventions.h"
#include "cmd/s3api/object_request.h"
#include "cmd/s3api/put_object_headers.h"
#include "cmd/web_context.h"
#include "pkg/base/encoding.h"

namespace vorerero::cmd {

namespace {

Result<int64_t> parseDecimal(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return Unexpected(errors::Errorf("invalid x-amz-decoded-content-length \"{}\"", text));
  }
  return v;
}

}  // namespace

void vorereroHandlers::PutObjectHandler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = newContext(r, w, "PutObject");
  const std::string bucket = r.Vars["bucket"];
  const std::string object = r.Vars["object"];

  if (APIErrorCode code = CheckRequestAuthType(ctx, r, "s3:PutObject", bucket, object); code != ErrNone) {
    WriteErrorResponse(w, code, r.URL);
    return;
  }
  if (r.Header.contains("X-Amz-Copy-Source")) {
    WriteErrorResponse(w, ErrInvalidCopySource, r.URL);
    return;
  }
  if (auto sc = r.Header.find("X-Amz-Storage-Class"); sc != r.Header.end()) {
    if (sc->second.empty() || !isValidStorageClassMeta(sc->second.front())) {
      WriteErrorResponse(w, ErrInvalidStorageClass, r.URL);
      return;
    }
  }
  std::optional<std::string> md5 = contentMD5(ctx, w, r);
  if (!md5) return;
  Result<Metadata> metadata = extractMetadata(ctx, r);
  if (!metadata) {
    logger::LogIf(ctx, metadata.error());
    WriteErrorResponse(w, ErrInternalError, r.URL);
    return;
  }

  const AuthType authType = GetRequestAuthType(r);
  int64_t size = r.ContentLength;
  if (authType == authTypeStreamingSigned) {
    Result<int64_t> decoded = parseDecimal(http::HeaderGet(r.Header, "X-Amz-Decoded-Content-Length"));
    if (!decoded) {
      WriteErrorResponse(w, lowerLayerCode(decoded.error()), r.URL);
      return;
    }
    size = *decoded;
  }
  if (size == -1) {
    WriteErrorResponse(w, ErrMissingContentLength, r.URL);
    return;
  }
  // The limit is on the bytes sent, chunk framing included.
  if (r.ContentLength >= globalMaxPartSize) {
    WriteErrorResponse(w, ErrEntityTooLarge, r.URL);
    return;
  }

  Result<conf::VirtualBucket> vb = Bridge().GetBucket(ctx, bucket);
  if (!vb) {
    WriteErrorResponse(w, lowerLayerCode(vb.error()), r.URL);
    return;
  }
  Result<std::shared_ptr<MiddlewareLayer>> chain = newObjectWriteChain(ctx, Services());
  if (!chain) {
    logger::LogIf(ctx, chain.error());
    WriteErrorResponse(w, ErrInternalError, r.URL);
    return;
  }

  std::shared_ptr<io::Reader> body = r.Body ? r.Body : std::make_shared<io::StringReader>("");
  std::string sha256;
  std::unique_ptr<io::ReadCloser> chunked;
  switch (authType) {
    case authTypePresigned:
    case authTypeSigned:
      if (!skipContentSha256Cksum(r)) sha256 = getContentSha256Cksum(r, "s3");
      break;
    case authTypeStreamingSigned: {
      chunkedReaderResult streamed = newSignV4ChunkedReader(r);
      if (streamed.code != ErrNone) {
        logger::LogIf(ctx, errSignatureMismatch);
        WriteErrorResponse(w, streamed.code, r.URL);
        return;
      }
      chunked = std::move(streamed.reader);
      break;
    }
    default:
      break;
  }
  io::Reader& source = chunked ? static_cast<io::Reader&>(*chunked) : *body;
  Result<std::unique_ptr<hash::Reader>> hashed =
      hash::Reader::New(source, size, encoding::HexEncode(*md5), sha256, size);
  if (!hashed) {
    WriteErrorResponse(w, lowerLayerCode(hashed.error()), r.URL);
    return;
  }
  PutObjReader data = NewPutObjReader(std::shared_ptr<hash::Reader>(std::move(*hashed)), nullptr, "");

  Result<ObjectInfo> stored = (*chain)->PutObject(
      ctx, *vb, object, data,
      ObjectOptions{.UserDefined = std::move(*metadata), .Rollbacks = std::make_shared<Rollbacker>()});
  if (!stored) {
    logger::LogIf(ctx, stored.error());
    WriteErrorResponse(w, lowerLayerCode(stored.error()), r.URL);
    return;
  }
  setPutObjHeaders(w, *stored, false);
  if (Error err = setObjectHeaders(w, *stored, nullptr)) {
    WriteErrorResponse(w, lowerLayerCode(err), r.URL);
    return;
  }
  http::HeaderSet(w.Headers(), "Content-Length", "0");
  WriteSuccessResponseHeadersOnly(w);
}

}  // namespace vorerero::cmd
