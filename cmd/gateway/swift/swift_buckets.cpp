// Buckets and listings of the Swift gateway: containers, with their
// segments containers hidden and removed with them.
#include <cstdlib>

#include "cmd/errors/object_api_errors.h"
#include "cmd/gateway/swift/multi_region.h"
#include "cmd/gateway/swift/object_errors.h"
#include "cmd/gateway/swift/swift_client_errors.h"
#include "cmd/gateway/swift/swift_gateway.h"
#include "cmd/list_objects_v2.h"
#include "cmd/logger/logger.h"
#include "cmd/object_names.h"
#include "pkg/conf/upstream_region.h"
#include "s3client/pkg/http/date.h"

namespace vorerero::cmd::swift {

namespace {

// A container's creation time from its head: "Last-Modified", else
// "X-Timestamp" cut to whole seconds, else the zero time.
Result<Time> parseHeaderLastModified(const Headers& h) {
  // A "Last-Modified" that is present decides alone: if it does not parse, the caller gets that
  // error and "X-Timestamp" is not tried.
  if (auto it = h.find("Last-Modified"); it != h.end()) return s3client::http::ParseHTTPDate(it->second);
  if (auto it = h.find("X-Timestamp"); it != h.end()) {
    char* end = nullptr;
    // An unmoved end pointer means no number was read. The cast below drops the fraction, so
    // "1700000000.98765" becomes 1700000000 seconds.
    const double secs = std::strtod(it->second.c_str(), &end);
    if (end == it->second.c_str()) return Unexpected(errors::Errorf("swift: bad X-Timestamp \"{}\"", it->second));
    return Time(std::chrono::seconds(static_cast<int64_t>(secs)));
  }
  return Time{};
}

}  // namespace

// A multi-region connection answers with each region that holds the container, joined by "|", as
// in "r1|r2". Other connections take the name of the backend's last upstream region, and an
// unknown location is an empty string, not an error.
Result<std::string> swiftGateway::GetBucketLocation(const Context& ctx, const std::string& bucket) {
  if (auto* multi = dynamic_cast<multiRegionConnection*>(connection_.get())) {
    auto regions = multi->RegionsWithContainerOfName(ctx, bucket);
    if (!regions) return Unexpected(swiftToObjectError(regions.error(), bucket));
    std::string joined;
    for (size_t i = 0; i < regions->size(); ++i) joined += (i == 0 ? "" : "|") + (*regions)[i];
    return joined;
  }
  if (!getBackend_) return std::string();
  VORERERO_TRY(conf::Backend b, getBackend_(ctx, backendID_));
  // The last entry may be a null pointer, so it is tested before its Name is read.
  if (b.UpstreamRegions.empty() || !b.UpstreamRegions.back()) return std::string();
  return b.UpstreamRegions.back()->Name;
}

// Creation goes ahead only when GetBucketInfo answers BucketNotFound. A bucket that is found, a
// refusal or another failure ends the call before anything is written.
Error swiftGateway::MakeBucketWithLocation(const Context& ctx, const std::string& bucket, const std::string& location) {
  if (!IsValidBucketName(bucket)) return BucketNameInvalid{.Bucket = bucket, .Object = {}};
  auto info = GetBucketInfo(ctx, bucket);
  if (info) return BucketAlreadyOwnedByYou{};
  if (errors::As<AccessDenied>(info.error())) return AccessDenied{};
  if (!errors::As<BucketNotFound>(info.error())) return info.error();
  // The location is selected after the existence check, so that check asked the region selected
  // before, and the create below is what goes to the new one.
  if (auto* multi = dynamic_cast<multiRegionConnection*>(connection_.get()); multi && !location.empty()) {
    // This request's copy only: the bucket is made where it was asked for.
    multi->setSelectRegion(location);
  }
  return swiftToObjectError(connection_->ContainerCreate(ctx, bucket, {}), bucket);
}

Error swiftGateway::HeadBucket(const Context& ctx, const std::string& bucket) {
  auto info = GetBucketInfo(ctx, bucket);
  return info ? Error() : info.error();
}

Result<BucketInfo> swiftGateway::GetBucketInfo(const Context& ctx, const std::string& bucket) {
  auto head = connection_->Container(ctx, bucket);
  if (!head) return Unexpected(swiftToObjectError(head.error(), bucket));
  auto created = parseHeaderLastModified(head->second);
  if (!created) return Unexpected(Error(BucketNotFound{.Bucket = bucket, .Object = {}}));
  return BucketInfo{.Name = head->first.Name, .Region = {}, .Created = *created};
}

// With a multi-region connection the last record is no container: its name holds the regions of
// the records before it, joined by "/". The records "a", "b", "r1/r2" mean a in r1 and b in r2.
Result<std::vector<BucketInfo>> swiftGateway::ListBuckets(const Context& ctx) {
  auto list = connection_->Containers(ctx, {});
  if (!list) return Unexpected(swiftToObjectError(list.error()));
  std::vector<BucketInfo> out;
  if (dynamic_cast<multiRegionConnection*>(connection_.get()) != nullptr) {
    if (list->empty()) return out;
    std::vector<std::string> regions;
    const std::string joined = list->back().Name;
    // For "r1/r2" the first pass cuts "r1" and moves to offset 3, the second finds no further "/",
    // takes "r2" and stops. An empty name gives no regions.
    for (size_t at = 0; at <= joined.size() && !joined.empty();) {
      const size_t next = joined.find('/', at);
      regions.push_back(joined.substr(at, next == std::string::npos ? std::string::npos : next - at));
      if (next == std::string::npos) break;
      at = next + 1;
    }
    // The bound leaves out the trailing region record. Skipped segments containers still advance
    // i, which keeps names and regions aligned.
    for (size_t i = 0; i + 1 < list->size(); ++i) {
      if (isSegmentsContainer((*list)[i].Name)) continue;
      out.push_back({.Name = (*list)[i].Name, .Region = i < regions.size() ? regions[i] : "", .Created = {}});
    }
    return out;
  }
  for (const auto& c : *list) {
    if (!isSegmentsContainer(c.Name)) out.push_back({.Name = c.Name, .Region = {}, .Created = {}});
  }
  return out;
}

// Names are listed in full first, then deleted from last to first. The first failure ends the loop
// and leaves the names not yet reached in place.
Error swiftGateway::emptySubdir(const Context& ctx, const std::string& container, const std::string& prefix) const {
  auto names = connection_->ObjectNamesAll(ctx, container, {.Limit = 0, .Marker = {}, .Prefix = prefix});
  if (!names) return swiftToObjectError(names.error(), container);
  for (auto it = names->rbegin(); it != names->rend(); ++it) {
    if (Error err = connection_->ObjectDelete(ctx, container, *it); err) {
      return swiftToObjectError(err, container, *it);
    }
  }
  return {};
}

// The bucket's own container goes first. Swift refuses to delete one that still holds objects, so
// the segments are touched only once the bucket is really gone.
Error swiftGateway::DeleteBucket(const Context& ctx, const std::string& bucket) {
  Error err = connection_->ContainerDelete(ctx, bucket);
  if (!err) {
    const std::string segments = segmentsContainer(bucket);
    if (connection_->Container(ctx, segments)) {
      // The bucket is gone; leftovers of its segments are only logged.
      logger::LogIf(ctx, emptySubdir(ctx, segments, ""));
      // Swift deletes only empty containers, so this has to come after emptySubdir.
      logger::LogIf(ctx, connection_->ContainerDelete(ctx, segments));
    }
  }
  return swiftToObjectError(err, bucket);
}

Result<ListObjectsInfo> swiftGateway::ListObjects(const Context& ctx, const std::string& bucket,
                                                  const std::string& prefix, const std::string& marker,
                                                  const std::string& delimiter, int64_t maxKeys) {
  ListObjectsInfo out;
  if (maxKeys <= 0) {
    // Nothing asked for: the bucket must still exist.
    auto head = connection_->Container(ctx, bucket);
    if (!head) return Unexpected(swiftToObjectError(head.error(), bucket));
    return out;
  }
  // Only the first byte of the delimiter is used, and '\0' stands for no delimiter.
  ListOpts opts{.Limit = 0, .Marker = marker, .Prefix = prefix, .Delimiter = delimiter.empty() ? '\0' : delimiter[0]};
  // One record beyond the page tells whether more follow; ObjectsAll pages
  // through Swift's own limit.
  const int64_t want = maxKeys >= (int64_t{1} << 31) - 1 ? 0 : maxKeys + 1;
  // A maxKeys of 2 asks for 3 records. From 2147483647 upwards the limit is 0, which lists
  // everything, and the result is never marked truncated.
  opts.Limit = want;
  auto records = connection_->ObjectsAll(ctx, bucket, opts);
  if (!records) return Unexpected(swiftToObjectError(records.error(), bucket));
  const bool truncated = want > 0 && static_cast<int64_t>(records->size()) > maxKeys;
  // The extra record is cut before the loop, so it is neither returned nor used as the marker.
  if (truncated) records->resize(static_cast<size_t>(maxKeys));
  for (auto& r : *records) {
    // Names grouped under the delimiter come back as pseudo-directories. They count towards
    // maxKeys just as objects do.
    if (r.PseudoDirectory) {
      out.Prefixes.push_back(r.Name);
      continue;
    }
    ObjectInfo oi;
    oi.Bucket = bucket;
    oi.Name = r.Name;
    oi.Size = r.Bytes;
    oi.ModTime = r.LastModified;
    oi.ETag = r.Hash;
    oi.ContentType = r.ContentType;
    out.Objects.push_back(std::move(oi));
  }
  if (truncated) {
    out.IsTruncated = true;
    // The last record kept may be an object or a prefix such as "b/". It exists because truncation
    // implies a maxKeys of at least 1, and its name is intact because the loop copied it.
    out.NextMarker = records->back().Name;
  }
  return out;
}

// Runs the V1 listing with one marker derived from the token and startAfter, then reshapes the
// page. The unnamed flag has no effect here.
Result<ListObjectsV2Info> swiftGateway::ListObjectsV2(const Context& ctx, const std::string& bucket,
                                                      const std::string& prefix, const std::string& continuationToken,
                                                      const std::string& delimiter, int64_t maxKeys, bool,
                                                      const std::string& startAfter) {
  VORERERO_TRY(
      ListObjectsInfo page,
      ListObjects(ctx, bucket, prefix, ListObjectsV2Marker(continuationToken, startAfter), delimiter, maxKeys));
  return ListObjectsV2FromV1(std::move(page), continuationToken);
}

}  // namespace vorerero::cmd::swift
