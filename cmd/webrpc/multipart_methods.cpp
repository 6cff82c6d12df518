// Unfinished uploads: ListMultipartUploads, ListObjectParts,
// AbortMultipartUpload.
#include "cmd/errors/api_error_mapping.h"
#include "cmd/list_args.h"
#include "cmd/response/api_response.h"
#include "cmd/s3api/conventions.h"
#include "cmd/web_context.h"
#include "cmd/webrpc/answers.h"
#include "cmd/webrpc/checks.h"
#include "cmd/webrpc/ui_version.h"
#include "cmd/webrpc/web_handlers.h"

namespace vorerero::cmd::webrpc {

namespace {

// Turns a storage layer's error into its S3 error code before giving it the console's form.
// Refused permissions and failed bucket look-ups go through fromError instead.
jsonRPCError layerFailure(const Context& ctx, const Error& err) { return internalForm(toAPIErrorCode(ctx, err)); }

}  // namespace

// Permission is checked first, then the limit, then the bucket and the layer are fetched, so a
// refused caller learns nothing about the later steps. The listing is then filtered as a whole:
// the caller sees every upload on the page or none.
Reply vorereroWebHandlers::ListMultipartUploads(Call& c, const ListMultipartUploadsArgs& a) const {
  Context ctx = newWebContext(c.r, c.w, "ListMultipartUploads", a.BucketName, "", "");
  // The console sends no query: the defaults of the S3 request.
  BucketMultipartResources q = getBucketMultipartResources(c.r.URL.Query());
  // The prefix goes along as a condition value, so a policy that depends on it is judged against
  // the same prefix that is listed below. That is why the query is parsed before this check.
  if (Error err =
          isS3ActionAllowed(ctx, c.r, "s3:ListBucketMultipartUploads", a.BucketName, "", {{"prefix", {q.prefix}}})) {
    return std::unexpected(fromError(err));
  }
  // Only negative limits are refused here; 0 goes on to the layer.
  if (q.maxUploads < 0) return std::unexpected(internalForm(ErrInvalidMaxUploads));
  auto vb = bridge_->GetBucket(ctx, a.BucketName);
  if (!vb) return std::unexpected(fromError(vb.error()));
  auto layer = registryLayer();
  if (!layer) return std::unexpected(layerFailure(ctx, layer.error()));
  auto listed =
      (*layer)->ListMultipartUploads(ctx, *vb, q.prefix, q.keyMarker, q.uploadIDMarker, q.delimiter, q.maxUploads);
  if (!listed) return std::unexpected(layerFailure(ctx, listed.error()));
  ListMultipartUploadsResponse resp = generateListMultipartUploadsResponse(a.BucketName, *listed, q.encodingType);
  // Resolved once for the whole loop. A failure here is not returned as an error: the first upload
  // met then empties the list.
  auto caller = authenticateWebCaller(ctx, c.r);
  nlohmann::ordered_json uploads = nlohmann::ordered_json::array();
  for (const Upload& u : resp.Uploads) {
    // One upload whose parts the caller may not list empties the list.
    if (!caller || callerMay(ctx, *caller, "s3:ListMultipartUploadParts", a.BucketName, u.Key)) {
      // A true result from callerMay is a refusal. Entries already added are dropped too: with
      // three uploads and the second refused, the reply holds none, yet its markers and maxUploads
      // still describe the full page.
      uploads = nlohmann::ordered_json::array();
      break;
    }
    uploads.push_back({{"key", u.Key},
                       {"uploadId", u.UploadID},
                       {"initiator", u.Initiator.DisplayName},
                       {"owner", u.Owner.DisplayName},
                       {"storageClass", u.StorageClass},
                       {"initiated", u.Initiated}});
  }
  return nlohmann::ordered_json{{"keyMarker", resp.KeyMarker},         {"uploadIdMarker", resp.UploadIDMarker},
                                {"nextKeyMarker", resp.NextKeyMarker}, {"nextUploadIdMarker", resp.NextUploadIDMarker},
                                {"delimiter", resp.Delimiter},         {"maxUploads", resp.MaxUploads},
                                {"uploads", std::move(uploads)},       {"encodingType", resp.EncodingType}};
}

// One permission on the object covers the whole listing, so parts are not checked one by one as
// uploads are in ListMultipartUploads.
Reply vorereroWebHandlers::ListObjectParts(Call& c, const ListObjectPartsArgs& a) const {
  Context ctx = newWebContext(c.r, c.w, "ListObjectParts", a.BucketName, a.ObjectName, "");
  if (Error err = isS3ActionAllowed(ctx, c.r, "s3:ListMultipartUploadParts", a.BucketName, a.ObjectName)) {
    return std::unexpected(fromError(err));
  }
  // As with maxUploads, both numbers may be 0 but not negative, and they are tested only once the
  // caller is allowed.
  if (a.PartNumberMarker < 0) return std::unexpected(internalForm(ErrInvalidPartNumberMarker));
  if (a.MaxParts < 0) return std::unexpected(internalForm(ErrInvalidMaxParts));
  auto vb = bridge_->GetBucket(ctx, a.BucketName);
  if (!vb) return std::unexpected(fromError(vb.error()));
  auto layer = registryLayer();
  if (!layer) return std::unexpected(layerFailure(ctx, layer.error()));
  auto listed = (*layer)->ListObjectParts(ctx, *vb, a.ObjectName, a.UploadID, a.PartNumberMarker, a.MaxParts, {});
  if (!listed) return std::unexpected(layerFailure(ctx, listed.error()));
  ListPartsResponse resp = generateListPartsResponse(*listed, listed->EncodingType);
  nlohmann::ordered_json parts = nlohmann::ordered_json::array();
  for (const Part& p : resp.Parts) {
    parts.push_back(
        {{"partNumber", p.PartNumber}, {"lastModified", p.LastModified}, {"eTag", p.ETag}, {"size", p.Size}});
  }
  return nlohmann::ordered_json{{"uploadId", resp.UploadID}, {"parts", std::move(parts)}};
}

// Works through a chain built from the S3 services, not the registryLayer that the two listings
// use. Failing to build the chain is answered through fromError, a failed abort through
// layerFailure.
Reply vorereroWebHandlers::AbortMultipartUpload(Call& c, const AbortMultipartUploadArgs& a) const {
  Context ctx = newWebContext(c.r, c.w, "AbortMultipartUpload", a.BucketName, a.ObjectName, "");
  if (Error err = isS3ActionAllowed(ctx, c.r, "s3:AbortMultipartUpload", a.BucketName, a.ObjectName)) {
    return std::unexpected(fromError(err));
  }
  auto vb = bridge_->GetBucket(ctx, a.BucketName);
  if (!vb) return std::unexpected(fromError(vb.error()));
  auto chain = newMultipartAbortChain(ctx, services_.s3);
  if (!chain) return std::unexpected(fromError(chain.error()));
  if (Error err = (*chain)->AbortMultipartUpload(ctx, *vb, a.ObjectName, a.UploadID, {})) {
    return std::unexpected(layerFailure(ctx, err));
  }
  // Nothing about the upload is returned; the absence of an error is what tells the console that
  // the abort succeeded.
  return nlohmann::ordered_json{{"uiVersion", uiVersion()}};
}

}  // namespace vorerero::cmd::webrpc
