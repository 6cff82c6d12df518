// Buckets of the Azure gateway: containers, their public access level as
// the bucket policy, and object listings over List Blobs pages.
#include <algorithm>

#include "cmd/auth/bucket_access_policy.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/gateway/azure/azure_objects.h"
#include "cmd/gateway/azure/metadata.h"
#include "cmd/list_objects_v2.h"
#include "cmd/logger/logger.h"
#include "cmd/object_names.h"
#include "s3client/pkg/http/date.h"
#include "s3client/pkg/policy/bucket_policy.h"

namespace vorerero::cmd::azure {

namespace {

// The container's last modification time stands in for the creation time, and a date that does not
// parse fails the conversion.
Result<BucketInfo> bucketInfoOf(const ContainerItem& c) {
  VORERERO_TRY(auto created, s3client::http::ParseHTTPDate(c.LastModified));
  return BucketInfo{.Name = c.Name, .Region = "", .Created = created};
}

ObjectInfo listedObject(const std::string& bucket, const BlobItem& b) {
  ObjectInfo oi;
  oi.Bucket = bucket;
  oi.Name = b.Name;
  // An unreadable date leaves ModTime at its default, and the object is still listed.
  if (auto t = s3client::http::ParseHTTPDate(b.Properties.LastModified)) oi.ModTime = *t;
  oi.Size = b.Properties.Content.ContentLength;
  oi.ContentType = b.Properties.Content.ContentType;
  oi.ContentEncoding = b.Properties.Content.ContentEncoding;
  // The listing carries no metadata, so a large object's md5sum is not seen.
  oi.ETag = azureETag(b.Properties.Etag, b.Properties.Content.ContentMD5, nullptr);
  return oi;
}

bool isHidden(std::string_view name) { return name.starts_with(kHiddenPrefix); }

}  // namespace

// The location argument is ignored. The name is checked first, so an invalid one never reaches the
// service.
Error azureObjects::MakeBucketWithLocation(const Context& ctx, const std::string& bucket, const std::string&) {
  if (!IsValidBucketName(bucket)) return BucketNameInvalid{.Bucket = bucket, .Object = {}};
  return toObjectErr(client_.CreateContainer(ctx, bucket), bucket);
}

// Looks the bucket up through a container listing narrowed by its name.
Result<BucketInfo> azureObjects::GetBucketInfo(const Context& ctx, const std::string& bucket) {
  auto containers = client_.ListContainers(ctx, bucket);
  if (!containers) return Unexpected(toObjectErr(containers.error(), bucket));
  for (const ContainerItem& c : *containers) {
    // The listing can also return longer names, such as "photos2" for "photos", so only an exact
    // match counts.
    if (c.Name != bucket) continue;
    // A matching container whose date cannot be read falls through to BucketNotFound.
    if (auto info = bucketInfoOf(c)) return *info;
  }
  return Unexpected(Error(BucketNotFound{.Bucket = bucket, .Object = {}}));
}

Error azureObjects::HeadBucket(const Context& ctx, const std::string& bucket) {
  auto info = GetBucketInfo(ctx, bucket);
  return info ? Error() : info.error();
}

Result<std::vector<BucketInfo>> azureObjects::ListBuckets(const Context& ctx) {
  auto containers = client_.ListContainers(ctx, "");
  if (!containers) return Unexpected(toObjectErr(containers.error()));
  std::vector<BucketInfo> out;
  out.reserve(containers->size());
  for (const ContainerItem& c : *containers) {
    auto info = bucketInfoOf(c);
    // One unreadable date fails the whole listing, so a caller never gets a list that silently
    // lacks a bucket.
    if (!info) {
      logger::LogIf(ctx, info.error());
      return Unexpected(info.error());
    }
    out.push_back(*info);
  }
  return out;
}

Error azureObjects::DeleteBucket(const Context& ctx, const std::string& bucket) {
  // Only the gateway's own records may go with the container: at most one
  // of the first two top-level entries is the hidden prefix.
  // The service may answer a short (even empty) page with a marker: read
  // on until an entry decides or the listing ends.
  std::string marker;
  do {
    auto page = client_.ListBlobs(ctx, bucket, "", "/", marker, 2);
    if (!page) return toObjectErr(page.error(), bucket);
    // Blobs here sit at the top level, outside the hidden prefix, so a single one proves the
    // bucket is in use. Prefixes are compared whole with the hidden one.
    const bool userEntries = !page->Blobs.empty() || std::ranges::any_of(page->Prefixes, [](const std::string& p) {
      return p != kHiddenPrefix;
    });
    if (userEntries) return BucketNotEmpty{.Bucket = bucket, .Object = {}};
    marker = page->NextMarker;
  } while (!marker.empty());
  // Reached only after the listing has ended without a user entry.
  return toObjectErr(client_.DeleteContainer(ctx, bucket), bucket);
}

// Gathers up to maxKeys entries from as many service pages as that takes. The caller's marker is
// an object name while the service has its own opaque markers, so a cache links the two and names
// at or before the caller's marker are filtered out here.
Result<ListObjectsInfo> azureObjects::ListObjects(const Context& ctx, const std::string& bucket,
                                                  const std::string& prefix, const std::string& marker,
                                                  const std::string& delimiter, int64_t maxKeys) {
  ListObjectsInfo result;
  // The loop below stops when the count equals maxKeys, which a negative limit would never reach;
  // zero would come out as truncated with an empty marker.
  if (maxKeys <= 0) return result;
  const ListingScope scope{.Bucket = bucket, .Prefix = prefix, .Delimiter = delimiter};
  std::string serviceMarker = markerCache_->getNearestMarker(scope, marker);
  bool fromCache = !serviceMarker.empty();
  // Objects and common prefixes share the one limit.
  const auto count = [&] { return static_cast<int64_t>(result.Objects.size() + result.Prefixes.size()); };
  for (;;) {
    auto page = client_.ListBlobs(ctx, bucket, prefix, delimiter, serviceMarker, maxKeys);
    if (!page) {
      const auto* se = errors::As<ServiceError>(page.error());
      if (fromCache && se != nullptr && se->Code == "InvalidQueryParameterValue" &&
          se->QueryParameterName == "marker") {
        markerCache_->erase(scope, serviceMarker);
        serviceMarker.clear();
        fromCache = false;
        continue;
      }
      return Unexpected(toObjectErr(page.error(), bucket, prefix));
    }
    serviceMarker = page->NextMarker;
    // An empty page has no last name to file the marker under, so nothing is cached for it.
    if (!serviceMarker.empty() && (!page->Blobs.empty() || !page->Prefixes.empty())) {
      std::string last;
      if (!page->Blobs.empty()) last = page->Blobs.back().Name;
      // Blobs and prefixes arrive as two lists, so the later of their last names is where the page
      // ends.
      if (!page->Prefixes.empty() && page->Prefixes.back() >= last) last = page->Prefixes.back();
      markerCache_->insert(scope, last, serviceMarker);
    }
    std::string lastAdded;
    size_t bi = 0, pi = 0;
    const auto& blobs = page->Blobs;
    const auto& prefixes = page->Prefixes;
    while ((bi < blobs.size() || pi < prefixes.size()) && count() != maxKeys) {
      // Merges the two sorted lists by name: blobs "a" and "c" with prefix "b/" come out as "a",
      // "b/", "c". When one list runs out, the rest comes from the other.
      const bool takeBlob = pi == prefixes.size() || (bi < blobs.size() && blobs[bi].Name < prefixes[pi]);
      if (takeBlob) {
        const BlobItem& b = blobs[bi++];
        // The gateway's records never show, whatever the delimiter.
        if (isHidden(b.Name) || b.Name <= marker) continue;
        lastAdded = b.Name;
        result.Objects.push_back(listedObject(bucket, b));
      } else {
        const std::string& p = prefixes[pi++];
        if (isHidden(p) || p <= marker) continue;
        lastAdded = p;
        result.Prefixes.push_back(p);
      }
    }
    // Skipped entries do not count, so a page may add few or none; reading goes on until the limit
    // is met or the service has no further page.
    if (count() != maxKeys) {
      if (!serviceMarker.empty()) continue;
      return result;
    }
    // Truncated if this page has entries left over or the service holds more pages.
    if (bi < blobs.size() || pi < prefixes.size() || !serviceMarker.empty()) {
      result.IsTruncated = true;
      // Never empty here: earlier pages left the count below the limit, so this page must have
      // added the entry that reached it.
      result.NextMarker = lastAdded;
    }
    return result;
  }
}

Result<ListObjectsV2Info> azureObjects::ListObjectsV2(const Context& ctx, const std::string& bucket,
                                                      const std::string& prefix, const std::string& continuationToken,
                                                      const std::string& delimiter, int64_t maxKeys, bool,
                                                      const std::string& startAfter) {
  // Runs the version 1 listing from a marker derived from the token and startAfter, then converts
  // the result. The unnamed flag is ignored.
  VORERERO_TRY(
      ListObjectsInfo page,
      ListObjects(ctx, bucket, prefix, ListObjectsV2Marker(continuationToken, startAfter), delimiter, maxKeys));
  return ListObjectsV2FromV1(std::move(page), continuationToken);
}

// A container stores an access level rather than a policy document, so only a policy recognised as
// public read can be kept, as level "container".
Error azureObjects::SetBucketPolicy(const Context& ctx, const std::string& bucket, const policy::Policy& p) {
  auto publicRead = IsPublicReadPolicy(p, bucket);
  if (!publicRead) {
    logger::LogIf(ctx, publicRead.error());
    return toObjectErr(publicRead.error(), bucket);
  }
  // A policy that was understood but grants something else is refused instead of being stored as a
  // near match.
  if (!*publicRead) return NotImplemented{};
  return toObjectErr(client_.SetContainerAccess(ctx, bucket, "container"), bucket);
}

// Reverses SetBucketPolicy: the policy is rebuilt from the access level and the bucket name, so it
// need not match the document that was set word for word.
Result<std::shared_ptr<policy::Policy>> azureObjects::GetBucketPolicy(const Context& ctx, const std::string& bucket) {
  auto level = client_.GetContainerAccess(ctx, bucket);
  if (!level) return Unexpected(toObjectErr(level.error(), bucket));
  if (level->empty()) return Unexpected(Error(BucketPolicyNotFound{.Bucket = bucket, .Object = {}}));
  // Another level, such as Azure's "blob", has no policy counterpart here.
  if (*level != "container") return Unexpected(Error(NotImplemented{}));
  return PublicReadPolicy(bucket);
}

Error azureObjects::DeleteBucketPolicy(const Context& ctx, const std::string& bucket) {
  // An empty level ends public access, and GetBucketPolicy then reports BucketPolicyNotFound.
  return toObjectErr(client_.SetContainerAccess(ctx, bucket, ""));
}

}  // namespace vorerero::cmd::azure
