// The service and bucket handlers: list, HEAD, create, delete and locate.
#include <algorithm>
#include <vector>

#include "cmd/auth/authorization.h"
#include "cmd/bridge/admin/api_reply.h"
#include "cmd/errors/api_error_response.h"
#include "cmd/fs_paths.h"
#include "cmd/logger/logger.h"
#include "cmd/response/api_response.h"
#include "cmd/s3api/conventions.h"
#include "cmd/s3api/object_request.h"
#include "cmd/web_context.h"
#include "cmd/xml_decoder.h"

namespace vorerero::cmd {

// Unlike the other handlers here, this one answers a failed lookup with the admin JSON error
// instead of S3's XML. A refused authorization still goes through WriteErrorResponse. The
// permission is checked with an empty bucket and object, as the request names neither.
void vorereroHandlers::ListBucketsHandler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = newContext(r, w, "ListBuckets");
  if (APIErrorCode code = CheckRequestAuthType(ctx, r, "s3:ListAllMyBuckets", "", ""); code != ErrNone) {
    WriteErrorResponse(w, code, r.URL);
    return;
  }
  auto buckets = Bridge().GetBuckets(ctx);
  if (!buckets) {
    logger::LogIf(ctx, errors::Errorf("unable to list buckets: {}", buckets.error()));
    bridge::admin::writeAPIErrorResponse(w, ErrInternalError);
    return;
  }
  std::vector<BucketInfo> infos;
  infos.reserve(buckets->size());
  // Region stays empty on purpose of the type: the listing is built from the name and creation
  // time alone.
  for (const auto& vb : *buckets) infos.push_back(BucketInfo{.Name = vb->Name, .Region = {}, .Created = vb->CreatedAt});
  // std::string compares bytes as unsigned values: capitals sort first.
  std::sort(infos.begin(), infos.end(), [](const BucketInfo& a, const BucketInfo& b) { return a.Name < b.Name; });
  WriteSuccessResponseXML(w, encodeResponse(generateListBucketsResponse(infos)));
}

// Tells by status alone whether the bucket is active and the caller may list it; success sends
// headers without a body.
void vorereroHandlers::HeadBucketHandler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = newContext(r, w, "HeadBucket");
  const std::string bucket = routeVar(r, "bucket");
  auto [authType, code] = authRequest(ctx, r, "s3:ListBucket", bucket, "");
  if (code != ErrNone) {
    WriteErrorResponse(w, code, r.URL);
    return;
  }
  if (auto vb = Bridge().GetBucket(ctx, bucket); !vb) {
    logger::LogIf(ctx, vb.error());
    // An anonymous caller gets AccessDenied whatever made the lookup fail, so a missing bucket
    // looks the same as a forbidden one. Other callers get the code mapped from the error, such as
    // NoSuchBucket.
    WriteErrorResponse(w, authType == authTypeAnonymous ? ErrAccessDenied : lowerLayerCode(vb.error()), r.URL);
    return;
  }
  WriteSuccessResponseHeadersOnly(w);
}

// Creates the bucket in the region the body names, or in the default region when it names none.
// Authorization comes before the body is parsed, and AddBucket runs only once a location is
// settled, so a malformed body creates nothing.
void vorereroHandlers::PutBucketHandler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = newContext(r, w, "PutBucket");
  const std::string bucket = routeVar(r, "bucket");
  if (APIErrorCode code = authRequest(ctx, r, "s3:CreateBucket", bucket, "").second; code != ErrNone) {
    WriteErrorResponse(w, code, r.URL);
    return;
  }
  LocationConstraint lc = parseLocationConstraint(r);
  if (lc.errCode != ErrNone) {
    WriteErrorResponse(w, lc.errCode, r.URL);
    return;
  }
  std::string location = lc.location;
  // An empty location is not an error: with home-1 as the default region, a PUT of /made/ with an
  // empty body asks AddBucket for made in home-1. A named region is passed on unchecked, and
  // AddBucket decides whether it exists.
  if (location.empty()) {
    auto region = Bridge().DefaultVirtualRegion(ctx);
    if (!region) {
      WriteErrorResponse(w, lowerLayerCode(region.error()), r.URL);
      return;
    }
    location = region->Name;
  }
  if (Error err = Bridge().AddBucket(ctx, bucket, location)) {
    logger::LogIf(ctx, err);
    WriteErrorResponse(w, lowerLayerCode(err), r.URL);
    return;
  }
  // The path without redundant separators, dot segments or a final "/".
  http::HeaderSet(w.Headers(), "Location", cleanPath(r.URL.Path));
  WriteSuccessResponseHeadersOnly(w);
}

// Retires a bucket only after it was found active and its version listing came back empty. Each
// step returns on failure, so a lookup or listing error leaves the bucket as it was.
void vorereroHandlers::DeleteBucketHandler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = newContext(r, w, "DeleteBucket");
  const std::string bucket = routeVar(r, "bucket");
  if (APIErrorCode code = authRequest(ctx, r, "s3:DeleteBucket", bucket, "").second; code != ErrNone) {
    WriteErrorResponse(w, code, r.URL);
    return;
  }
  auto vb = Bridge().GetBucket(ctx, bucket);
  if (!vb) {
    logger::LogIf(ctx, vb.error());
    WriteErrorResponse(w, lowerLayerCode(vb.error()), r.URL);
    return;
  }
  // The registry getter may be unset and may also return null; both end in
  // ErrServerNotInitialized, because without the registry nobody can tell whether the bucket is
  // empty.
  std::shared_ptr<objectregistry::PgRegistry> registry = Services().registry ? Services().registry() : nullptr;
  if (!registry) {
    WriteErrorResponse(w, ErrServerNotInitialized, r.URL);
    return;
  }
  // Delete markers count: a bucket with any version is not empty.
  auto page = registry->ListBucketObjectVersions(ctx, *vb, "", "", "", "", 1);
  if (!page) {
    WriteErrorResponse(w, lowerLayerCode(page.error()), r.URL);
    return;
  }
  // The listing above asks for one entry, which is enough: a single version already blocks the
  // delete.
  if (!page->Objects.empty()) {
    WriteErrorResponse(w, ErrBucketNotEmpty, r.URL);
    return;
  }
  // Every failure here is reported as InternalError, whatever its cause; the logged error keeps
  // the detail.
  if (Error err = Bridge().RetireBucket(ctx, bucket)) {
    logger::LogIf(ctx, err);
    WriteErrorResponse(w, ErrInternalError, r.URL);
    return;
  }
  WriteSuccessNoContent(w);
}

// Reports the name of the bucket's virtual region as an XML document.
void vorereroHandlers::GetBucketLocationHandler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = newContext(r, w, "GetBucketLocation");
  const std::string bucket = routeVar(r, "bucket");
  auto [authType, code] = authRequest(ctx, r, "s3:GetBucketLocation", bucket, "");
  if (code != ErrNone) {
    WriteErrorResponse(w, code, r.URL);
    return;
  }
  auto vb = Bridge().GetBucket(ctx, bucket);
  if (!vb) {
    logger::LogIf(ctx, vb.error());
    // For a caller who is not anonymous, any lookup failure reads as NoSuchBucket, even a store
    // failure; the log line above holds the real error.
    WriteErrorResponse(w, authType == authTypeAnonymous ? ErrAccessDenied : ErrNoSuchBucket, r.URL);
    return;
  }
  // A bucket record may carry no region; the reply then holds an empty location instead of an
  // error.
  const std::string region = vb->VirtualRegion ? vb->VirtualRegion->Name : std::string();
  WriteSuccessResponseXML(w, encodeResponse(LocationResponse{.Location = region}));
}

}  // namespace vorerero::cmd
