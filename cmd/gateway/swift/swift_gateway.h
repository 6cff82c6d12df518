// The Swift gateway: an object layer over an OpenStack Swift account (one
// region, or several through a multiRegionConnection). A bucket is a
// container; large objects are dynamic large objects whose segments (and
// the pending markers of multipart uploads) live in the companion
// container "<bucket>_segments", which listings hide.
//
// One gateway per backend and region is cached; each request works on a
// copy from WithRequestLogging whose connection carries the request id.
//
// Thread safety: safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmd/gateway/swift/connection_layer.h"
#include "cmd/gateway/swift/transport.h"
#include "cmd/gateway_unsupported.h"
#include "pkg/auth/credentials.h"
#include "pkg/conf/backend.h"

namespace vorerero::cmd::swift {

inline constexpr std::string_view kSegmentsSuffix = "_segments";
inline constexpr std::string_view kPendingPrefix = ".pending/";
// Marks an upload a completion or abort has taken over.
inline constexpr std::string_view kClosingPrefix = ".closing/";
// A completion or abort holds an upload for at most kClosingHold: its work
// runs under that deadline. Its closing marker records when it was made
// (Unix seconds on the gateway's clock) and by whom; one older than
// kClosingStale (the hold and five minutes' allowance for the clocks of
// gateway processes) was left by a closer that died, and the next
// completion or abort takes it over. Swift expires the marker then too.
inline constexpr std::chrono::seconds kClosingHold{600};
inline constexpr std::chrono::seconds kClosingStale{900};
inline constexpr std::string_view kClosedAtHeader = "X-Object-Meta-Closed-At";
inline constexpr std::string_view kCloserHeader = "X-Object-Meta-Closer";
inline constexpr int64_t kMinPartSize = int64_t{5} * 1024 * 1024;
inline constexpr int64_t kMaxPartNumber = 10000;

extern const Error errUnsupportedAuth;  // "swift unsupported authentication method"
extern const Error errNoRegions;        // "no regions provided: ..."

struct SwiftOptions {
  auth::Credentials Credentials;
  int AuthVersion = 1;
  std::string ProjectID;
  std::string ProjectName;
  std::string UserDomain;
  std::string TenantDomain;
  std::string TrustID;
  std::vector<std::string> Regions;
};

// What the gateway reaches outside itself: the backend's metrics transport
// for a region, its request callbacks and the configured backend by id.
struct GatewayServices {
  std::function<Result<std::shared_ptr<s3client::http::RoundTripper>>(const std::string& region)> newTransport;
  TransportHooks hooks;
  std::function<Result<conf::Backend>(const Context& ctx, const UUID& id)> getBackend;
};

std::string segmentsContainer(std::string_view bucket);
bool isSegmentsContainer(std::string_view container);

class swiftGateway final : public GatewayUnsupported {
 public:
  swiftGateway(std::shared_ptr<connectionLayer> connection, UUID backendID,
               std::function<Result<conf::Backend>(const Context&, const UUID&)> getBackend);

  const std::shared_ptr<connectionLayer>& connection() const { return connection_; }
  std::shared_ptr<swiftGateway> withRequestID(const std::string& requestID) const;

  Error Shutdown(const Context& ctx) override;
  cmd::StorageInfo StorageInfo(const Context&) override { return {}; }
  bool IsCompressionSupported() override { return false; }

  // Buckets and listings.
  Result<std::string> GetBucketLocation(const Context& ctx, const std::string& bucket) override;
  Error MakeBucketWithLocation(const Context& ctx, const std::string& bucket, const std::string& location) override;
  Error HeadBucket(const Context& ctx, const std::string& bucket) override;
  Result<BucketInfo> GetBucketInfo(const Context& ctx, const std::string& bucket) override;
  Result<std::vector<BucketInfo>> ListBuckets(const Context& ctx) override;
  Error DeleteBucket(const Context& ctx, const std::string& bucket) override;
  Result<ListObjectsInfo> ListObjects(const Context& ctx, const std::string& bucket, const std::string& prefix,
                                      const std::string& marker, const std::string& delimiter,
                                      int64_t maxKeys) override;
  Result<ListObjectsV2Info> ListObjectsV2(const Context& ctx, const std::string& bucket, const std::string& prefix,
                                          const std::string& continuationToken, const std::string& delimiter,
                                          int64_t maxKeys, bool fetchOwner, const std::string& startAfter) override;

  // Objects.
  Result<ObjectInfo> GetObjectInfo(const Context& ctx, const std::string& bucket, const std::string& object,
                                   const ObjectOptions& opts) override;
  Error GetObject(const Context& ctx, const std::string& bucket, const std::string& object, int64_t startOffset,
                  int64_t length, io::Writer& writer, const std::string& etag, const ObjectOptions& opts) override;
  Result<std::unique_ptr<GetObjectReader>> GetObjectNInfo(const Context& ctx, const std::string& bucket,
                                                          const std::string& object, const HTTPRangeSpec* rs,
                                                          const Header& h, LockType lockType,
                                                          const ObjectOptions& opts) override;
  Result<ObjectInfo> PutObject(const Context& ctx, const std::string& bucket, const std::string& object,
                               PutObjReader& data, const ObjectOptions& opts) override;
  Result<ObjectInfo> CopyObject(const Context& ctx, const std::string& srcBucket, const std::string& srcObject,
                                const std::string& destBucket, const std::string& destObject, const ObjectInfo& srcInfo,
                                const ObjectOptions& srcOpts, const ObjectOptions& destOpts) override;
  Result<ObjectInfo> DeleteObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                  const ObjectOptions& opts) override;

  // Multipart uploads.
  Result<std::string> NewMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                                         const ObjectOptions& opts) override;
  Result<PartInfo> PutObjectPart(const Context& ctx, const std::string& bucket, const std::string& object,
                                 const std::string& uploadID, int64_t partID, PutObjReader& data,
                                 const ObjectOptions& opts) override;
  Result<ListPartsInfo> ListObjectParts(const Context& ctx, const std::string& bucket, const std::string& object,
                                        const std::string& uploadID, int64_t partNumberMarker, int64_t maxParts,
                                        const ObjectOptions& opts) override;
  Error AbortMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                             const std::string& uploadID, const std::vector<CompletePart>& uploadedParts) override;
  Result<ObjectInfo> CompleteMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                                             const std::string& uploadID, const std::vector<CompletePart>& parts,
                                             const ObjectOptions& opts) override;
  Result<ListMultipartsInfo> ListMultipartUploads(const Context& ctx, const std::string& bucket,
                                                  const std::string& prefix, const std::string& keyMarker,
                                                  const std::string& uploadIDMarker, const std::string& delimiter,
                                                  int64_t maxUploads) override;

 private:
  // Deletes every object of container under prefix, last name first.
  Error emptySubdir(const Context& ctx, const std::string& container, const std::string& prefix) const;
  // The object's "X-Object-Manifest" ("" when none) and its record.
  Result<std::pair<std::string, ObjectRecord>> getObjectLOManifest(const Context& ctx, const std::string& container,
                                                                   const std::string& object) const;
  Result<std::string> getLargeObjectS3Etag(const Context& ctx, const std::string& container,
                                           const std::string& prefix) const;
  // The pending marker's record and headers; InvalidUploadID when absent.
  Result<std::pair<ObjectRecord, Headers>> getMultipartUploadInfo(const Context& ctx, const std::string& bucket,
                                                                  const std::string& uploadID) const;
  Error cleanupMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                               const std::string& uploadID) const;
  // InvalidUploadID once a completion or abort has closed the upload.
  Error checkOpen(const Context& ctx, const std::string& bucket, const std::string& uploadID) const;
  // An upload closed for a completion or abort, with its pending marker;
  // its closing marker (only its own: the one whose X-Delete-At is
  // deleteAt) is deleted when it ends. held: the request's context, ending
  // with the hold at the latest, which the closer's work runs under. The
  // hold counts from before the marker's PUT, as its recorded time does: a
  // PUT that stalls shortens the closer's work instead of running it past
  // the time other closers take the marker for stale.
  struct closedUpload {
    std::pair<ObjectRecord, Headers> marker;
    const swiftGateway* gateway = nullptr;
    std::string bucket, uploadID;
    int64_t deleteAt = 0;
    std::pair<Context, CancelFunc> held;
    closedUpload(const swiftGateway* g, std::string b, std::string id, int64_t at, const Context& parent,
                 Context::Clock::time_point markedAt)
        : gateway(g),
          bucket(std::move(b)),
          uploadID(std::move(id)),
          deleteAt(at),
          held(Context::WithDeadline(parent, markedAt + kClosingHold)) {}
    closedUpload(closedUpload&& o) noexcept
        : marker(std::move(o.marker)),
          gateway(std::exchange(o.gateway, nullptr)),
          bucket(std::move(o.bucket)),
          uploadID(std::move(o.uploadID)),
          deleteAt(o.deleteAt),
          held(std::move(o.held)) {}
    closedUpload& operator=(closedUpload&&) = delete;
    ~closedUpload();
    const Context& ctx() const { return held.first; }
  };
  // Closes the upload (InvalidUploadID when it has no pending marker or
  // another closer holds it), taking over a stale closing marker, and
  // waits for this process's part writes to it.
  Result<closedUpload> closeUpload(const Context& ctx, const std::string& bucket, const std::string& uploadID) const;
  // Before and after the manifest is written: the segments under the
  // upload are the chosen ones, as chosen. Others are deleted; a chosen one
  // gone or rewritten is InvalidPart.
  Error checkAssembled(const Context& ctx, const std::string& bucket, const std::string& object,
                       const std::string& uploadID, const std::vector<ObjectRecord>& chosen) const;
  // Deletes the upload's closing marker if it is stale; false when a live
  // closer holds it.
  Result<bool> dropStaleClosingMarker(const Context& ctx, const std::string& bucket, const std::string& uploadID) const;
  // Copies a large object's segments under a fresh id of the destination's
  // segments container; the new manifest value comes back.
  Result<std::string> copySegments(const Context& ctx, const std::string& srcBucket, const std::string& srcObject,
                                   const std::string& destBucket, const std::string& manifest) const;

  std::shared_ptr<connectionLayer> connection_;
  UUID backendID_;
  std::function<Result<conf::Backend>(const Context&, const UUID&)> getBackend_;
};

// Builds the gateway of backend b for one upstream region; fails when the
// connection cannot be set up or authenticated.
Result<std::shared_ptr<ObjectLayer>> NewObjectLayer(const Context& ctx, const conf::Backend& b,
                                                    const std::string& region, const SwiftOptions& opts, bool anonymous,
                                                    const GatewayServices& services);

// A per-request copy of a Swift gateway carrying requestID; any other layer
// comes back unchanged.
std::shared_ptr<ObjectLayer> WithRequestLogging(const std::shared_ptr<ObjectLayer>& layer,
                                                const std::string& requestID);

// A Swift gateway some of whose tokens end within 70 seconds.
bool HasExpiredToken(const std::shared_ptr<ObjectLayer>& layer);

}  // namespace vorerero::cmd::swift
