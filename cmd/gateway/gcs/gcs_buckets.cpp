// Buckets of the Cloud Storage gateway, and the paged walk the gateway's
// own bookkeeping uses.
#include "cmd/errors/object_api_errors.h"
#include "cmd/gateway/gcs/gcs_gateway.h"
#include "cmd/gateway/gcs/object_errors.h"
#include "cmd/logger/logger.h"

namespace vorerero::cmd::gcs {

// The first request has an empty token, and an empty NextPageToken ends the walk, so one page is
// fetched even for an empty bucket. An error from the listing or from visit is returned as it
// came, for the caller to map; a false from visit ends the walk with success.
Error gcsGateway::forEachObject(const Context& ctx, const std::string& bucket, const std::string& prefix,
                                const std::string& delimiter,
                                const std::function<Result<bool>(const ObjectAttrs&)>& visit) const {
  std::string token;
  do {
    VORERERO_TRY(ObjectPage page, client_.ListObjects(ctx, bucket, prefix, delimiter, token, 0));
    for (const ObjectAttrs& e : page.Entries) {
      VORERERO_TRY(bool more, visit(e));
      if (!more) return {};
    }
    token = std::move(page.NextPageToken);
  } while (!token.empty());
  return {};
}

Error gcsGateway::MakeBucketWithLocation(const Context& ctx, const std::string& bucket, const std::string& location) {
  // The service names the region of us-east-1 buckets "us".
  const std::string where = location == "us-east-1" ? "us" : location;
  Error err = client_.InsertBucket(ctx, projectID_, bucket, where);
  // Runs on success as well: both calls get an empty err then, and the mapped result must stay
  // empty.
  logger::LogIf(ctx, err);
  return gcsToObjectError(err, bucket);
}

Result<BucketInfo> gcsGateway::GetBucketInfo(const Context& ctx, const std::string& bucket) {
  auto attrs = client_.GetBucket(ctx, bucket);
  if (!attrs) {
    logger::LogIf(ctx, attrs.error());
    return Unexpected(gcsToObjectError(attrs.error(), bucket));
  }
  return BucketInfo{.Name = attrs->Name, .Region = "", .Created = attrs->Created};
}

Error gcsGateway::HeadBucket(const Context& ctx, const std::string& bucket) {
  auto info = GetBucketInfo(ctx, bucket);
  return info ? Error() : info.error();
}

// Gathers all pages before returning. A failure on a later page drops the buckets already read, so
// callers never get a partial list.
Result<std::vector<BucketInfo>> gcsGateway::ListBuckets(const Context& ctx) {
  std::vector<BucketInfo> out;
  std::string token;
  do {
    auto page = client_.ListBuckets(ctx, projectID_, token);
    if (!page) {
      logger::LogIf(ctx, page.error());
      return Unexpected(gcsToObjectError(page.error()));
    }
    for (const BucketAttrs& b : page->Buckets) out.push_back({.Name = b.Name, .Region = "", .Created = b.Created});
    token = std::move(page->NextPageToken);
  } while (!token.empty());
  return out;
}

Error gcsGateway::DeleteBucket(const Context& ctx, const std::string& bucket) {
  bool hidden = false;
  bool userEntries = false;
  // With "/" as delimiter, everything under the hidden prefix comes back as one entry, so
  // "vorerero.sys.tmp/multipart/v1/x" only sets hidden. Any other entry, object or prefix, makes
  // the bucket non-empty and ends the walk.
  Error err = forEachObject(ctx, bucket, "", "/", [&](const ObjectAttrs& e) -> Result<bool> {
    if (e.Prefix == kHiddenPrefix) {
      hidden = true;
      return true;
    }
    userEntries = true;
    return false;
  });
  if (err) {
    logger::LogIf(ctx, err);
    return gcsToObjectError(err, bucket);
  }
  // Decided before anything is deleted, so a refused bucket keeps the records and parts of its
  // running uploads.
  if (userEntries) {
    Error notEmpty = BucketNotEmpty{};
    logger::LogIf(ctx, notEmpty);
    return notEmpty;
  }
  if (hidden) {
    // No delimiter this time, so the walk yields the objects themselves. The first failed delete
    // stops it and the bucket stays, with part of the hidden objects gone.
    err = forEachObject(ctx, bucket, std::string(kHiddenPrefix), "", [&](const ObjectAttrs& e) -> Result<bool> {
      if (Error d = client_.DeleteObject(ctx, bucket, e.Name); d) return Unexpected(d);
      return true;
    });
    if (err) {
      logger::LogIf(ctx, err);
      return gcsToObjectError(err);
    }
  }
  err = client_.DeleteBucket(ctx, bucket);
  if (err) {
    logger::LogIf(ctx, err);
    return gcsToObjectError(err, bucket);
  }
  // Dropped only once the bucket is gone. A stale entry would give a later bucket of the same name
  // the old location.
  bucketLocCache_.Delete(bucket);
  return {};
}

}  // namespace vorerero::cmd::gcs
