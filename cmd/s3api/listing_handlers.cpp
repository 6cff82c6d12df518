// The five listings of a virtual bucket, answered from the object registry
// alone: no cache node and no backend is asked.
#include <algorithm>
#include <optional>
#include <type_traits>

#include "cmd/auth/authorization.h"
#include "cmd/errors/api_error_response.h"
#include "cmd/list_args.h"
#include "cmd/logger/logger.h"
#include "cmd/response/api_response.h"
#include "cmd/s3api/conventions.h"
#include "cmd/s3api/handlers.h"
#include "cmd/s3api/request_names.h"
#include "cmd/web_context.h"
#include "pkg/base/encoding.h"
#include "pkg/conf/errors.h"

namespace vorerero::cmd {

namespace {

// A page holds at most 1000 entries, whatever the client asks: a larger
// count would only make one request hold the registry longer.
int64_t pageLimit(int64_t asked) { return std::min(asked, maxObjectList); }

// How a listing answers a bucket or a registry that fails.
enum class failures {
  // A bucket that does not exist is no business of an anonymous caller
  // (AccessDenied, NoSuchBucket for others); other failures are logged.
  objectListing,
  // Every failure answered with its code, nothing logged.
  plain,
};

// The page that list asks of the registry layer for the named bucket;
// nothing when an error reply was written.
template <class List>
auto registryPage(const Context& ctx, const vorereroHandlers& h, failures mode, AuthType authType,
                  http::ResponseWriter& w, const http::Request& r, const std::string& bucket, List list)
    -> std::optional<typename std::invoke_result_t<List, MiddlewareLayer&, const conf::VirtualBucket&>::value_type> {
  // One flag covers both differences between the modes: whether failures are logged and whether a
  // missing bucket gets the anonymous rule. In plain mode authType is therefore not read.
  const bool logged = mode == failures::objectListing;
  // Returning std::nullopt lets this lambda serve whatever page type the caller's list yields,
  // since it converts to an optional of that type.
  auto fail = [&](const Error& err) {
    if (logged) logger::LogIf(ctx, err);
    writeErrorOf(w, r, err);
    return std::nullopt;
  };
  auto vb = h.Bridge().GetBucket(ctx, bucket);
  if (!vb) {
    // Tested before fail, so a missing bucket is answered without a log entry. An anonymous caller
    // gets the same AccessDenied as for a bucket it may not list and cannot tell the two apart.
    if (logged && vb.error() == conf::ErrVirtualBucketNotFound) {
      WriteErrorResponse(w, authType == authTypeAnonymous ? ErrAccessDenied : ErrNoSuchBucket, r.URL);
      return std::nullopt;
    }
    return fail(vb.error());
  }
  // The layer is built only once the bucket has been found and lives until this function returns,
  // so list must not keep the reference it is handed.
  auto layer = newRegistryLayer(h.Services());
  if (!layer) return fail(layer.error());
  auto page = list(**layer, *vb);
  if (!page) return fail(page.error());
  return std::move(*page);
}

// The continuation token is the next key, which may hold any byte, as
// base64url: opaque to the client and safe in the XML reply, which cannot
// carry a control character.
std::string continuationToken(std::string_view nextKey) {
  // The URL alphabet without padding lets the token stand in a query unescaped: the key a/2
  // becomes YS8y, and c becomes Yw with no equals signs.
  return encoding::Base64Encode(nextKey, encoding::Base64Alphabet::kURL, encoding::Padding::kRaw);
}

}  // namespace

void vorereroHandlers::ListObjectsV2Handler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = newContext(r, w, "ListObjectsV2");
  const std::string bucket = routeVar(r, "bucket");
  // Authorization comes before the arguments are parsed, so a refused caller gets the refusal even
  // when its query is malformed too. The object name is empty because a listing concerns the
  // bucket.
  auto [authType, code] = authRequest(ctx, r, "s3:ListBucket", bucket, "");
  if (code != ErrNone) return WriteErrorResponse(w, code, r.URL);

  ListObjectsV2Args a = getListObjectsV2Args(r.URL.Query());
  if (a.errCode != ErrNone) return WriteErrorResponse(w, a.errCode, r.URL);
  // Sees the count as the client sent it; the cap follows. A request for 5000 keys is thus served
  // with 1000 instead of refused, and the reply names 1000 as its MaxKeys.
  code = validateListObjectsArgs(a.prefix, a.token, a.delimiter, a.encodingType, a.maxKeys);
  if (code != ErrNone) return WriteErrorResponse(w, code, r.URL);
  const int64_t maxKeys = pageLimit(a.maxKeys);
  // Stays empty without a token, which asks for the first page.
  std::string position;
  if (!a.token.empty()) {
    auto decoded = encoding::Base64Decode(a.token, encoding::Base64Alphabet::kURL, encoding::Padding::kRaw);
    // A token is only ever made from a key: one that decodes to no key's text
    // (empty, NUL, not UTF-8) is not ours.
    if (!decoded || decoded->empty() || checkObjectKeyText(*decoded) != ErrNone) {
      return WriteErrorResponse(w, ErrInvalidContinuationToken, r.URL);
    }
    position = std::move(*decoded);
  }

  auto page = registryPage(ctx, *this, failures::objectListing, authType, w, r, bucket,
                           [&](MiddlewareLayer& l, const conf::VirtualBucket& vb) {
                             return l.ListObjectsV2(ctx, vb, a.prefix, position, a.delimiter, maxKeys, a.fetchOwner,
                                                    a.startAfter);
                           });
  // No page means the error reply is already out; anything written now would follow it in the same
  // response.
  if (!page) return;
  // The registry names the raw next key, so it is encoded here; the client's own token is echoed
  // below as it was received, not in its decoded form.
  const std::string nextToken =
      page->NextContinuationToken.empty() ? "" : continuationToken(page->NextContinuationToken);
  WriteSuccessResponseXML(w, encodeResponse(generateListObjectsV2Response(
                                 bucket, a.prefix, a.token, nextToken, a.startAfter, a.delimiter, a.encodingType,
                                 a.fetchOwner, page->IsTruncated, maxKeys, page->Objects, page->Prefixes)));
}

// Version 1 resumes at a plain key, so the marker goes to the registry without decoding. It also
// makes no validateListObjectsArgs call as version 2 does: a delimiter such as - is accepted here,
// and so is an unknown encoding type.
void vorereroHandlers::ListObjectsV1Handler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = newContext(r, w, "ListObjectsV1");
  const std::string bucket = routeVar(r, "bucket");
  auto [authType, code] = authRequest(ctx, r, "s3:ListBucket", bucket, "");
  if (code != ErrNone) return WriteErrorResponse(w, code, r.URL);

  ListObjectsV1Args a = getListObjectsV1Args(r.URL.Query());
  if (a.errCode != ErrNone) return WriteErrorResponse(w, a.errCode, r.URL);
  const int64_t maxKeys = pageLimit(a.maxKeys);

  auto page = registryPage(ctx, *this, failures::objectListing, authType, w, r, bucket,
                           [&](MiddlewareLayer& l, const conf::VirtualBucket& vb) {
                             return l.ListObjects(ctx, vb, a.prefix, a.marker, a.delimiter, maxKeys);
                           });
  if (!page) return;
  WriteSuccessResponseXML(w, encodeResponse(generateListObjectsV1Response(bucket, a.prefix, a.marker, a.delimiter,
                                                                          a.encodingType, maxKeys, *page)));
}

void vorereroHandlers::ListObjectVersions(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = newContext(r, w, "ListObjectVersions");
  const std::string bucket = routeVar(r, "bucket");
  auto [authType, code] = authRequest(ctx, r, "s3:ListBucketVersions", bucket, "");
  if (code != ErrNone) return WriteErrorResponse(w, code, r.URL);

  ListObjectVersionsArgs a = GetListObjectVersionsArgs(r.URL.Query());
  if (a.errCode != ErrNone) return WriteErrorResponse(w, a.errCode, r.URL);
  const int64_t maxKeys = pageLimit(a.maxKeys);

  // Versions share a key, so a position needs the key and the version id together; both markers go
  // to the registry unchanged.
  auto page =
      registryPage(ctx, *this, failures::objectListing, authType, w, r, bucket,
                   [&](MiddlewareLayer& l, const conf::VirtualBucket& vb) {
                     return l.ListObjectVersions(ctx, vb, a.prefix, a.marker, a.versionIDMarker, a.delimiter, maxKeys);
                   });
  if (!page) return;
  WriteSuccessResponseXML(
      w, encodeResponse(GenerateListObjectVersionsResponse(bucket, a.prefix, a.marker, a.versionIDMarker, a.delimiter,
                                                           a.encodingType, maxKeys, *page)));
}

void vorereroHandlers::ListMultipartUploads(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = newContext(r, w, "ListMultipartUploads");
  const std::string bucket = routeVar(r, "bucket");
  // This check gives a code but no caller type, so the two multipart listings use the plain mode,
  // where the 0 passed as authType is not looked at and a missing bucket is NoSuchBucket even for
  // an anonymous caller.
  if (APIErrorCode code = CheckRequestAuthType(ctx, r, "s3:ListBucketMultipartUploads", bucket, ""); code != ErrNone) {
    return WriteErrorResponse(w, code, r.URL);
  }

  BucketMultipartResources a = getBucketMultipartResources(r.URL.Query());
  if (a.errCode != ErrNone) return WriteErrorResponse(w, a.errCode, r.URL);
  // pageLimit caps only from above: -1 would pass through it, so negative counts are refused
  // first.
  if (a.maxUploads < 0) return WriteErrorResponse(w, ErrInvalidMaxUploads, r.URL);
  const int64_t maxUploads = pageLimit(a.maxUploads);

  // Filled inside the lambda because registryPage hands back only the page. It is read only after
  // a page came back, which means the lambda has run.
  std::string bucketName;
  auto page = registryPage(
      ctx, *this, failures::plain, 0, w, r, bucket, [&](MiddlewareLayer& l, const conf::VirtualBucket& vb) {
        bucketName = vb.Name;
        return l.ListMultipartUploads(ctx, vb, a.prefix, a.keyMarker, a.uploadIDMarker, a.delimiter, maxUploads);
      });
  if (!page) return;
  WriteSuccessResponseXML(w, encodeResponse(generateListMultipartUploadsResponse(bucketName, *page, a.encodingType)));
}

void vorereroHandlers::ListObjectPartsHandler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = newContext(r, w, "ListObjectParts");
  const std::string bucket = routeVar(r, "bucket");
  const std::string object = routeVar(r, "object");
  if (APIErrorCode code = CheckRequestAuthType(ctx, r, "s3:ListMultipartUploadParts", bucket, object);
      code != ErrNone) {
    return WriteErrorResponse(w, code, r.URL);
  }

  ObjectResources a = getObjectResources(r.URL.Query());
  if (a.errCode != ErrNone) return WriteErrorResponse(w, a.errCode, r.URL);
  // The order decides which error wins: with both values at -1 the marker is reported. A value
  // that is no number was already reported through errCode, so max-parts=ten beats a marker of -1.
  if (a.partNumberMarker < 0) return WriteErrorResponse(w, ErrInvalidPartNumberMarker, r.URL);
  if (a.maxParts < 0) return WriteErrorResponse(w, ErrInvalidMaxParts, r.URL);
  const int64_t maxParts = pageLimit(a.maxParts);

  auto page = registryPage(ctx, *this, failures::plain, 0, w, r, bucket,
                           [&](MiddlewareLayer& l, const conf::VirtualBucket& vb) {
                             return l.ListObjectParts(ctx, vb, object, a.uploadID, a.partNumberMarker, maxParts, {});
                           });
  if (!page) return;
  WriteSuccessResponseXML(w, encodeResponse(generateListPartsResponse(*page, a.encodingType)));
}

}  // namespace vorerero::cmd
