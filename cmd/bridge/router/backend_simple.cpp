/*
 * Forwards object-store calls to one backend client. Bucket-level calls, listings, uploads and
 * copies first turn the virtual bucket into its upstream bucket name; reads and deletes of one
 * object take bucket and key from the first shard of opts.ActiveSegment. A successful PutObject or
 * CompleteMultipartUpload appends that shard, so a write must fill the instance before a read or
 * delete can use it. The factory at the end builds the upstreamInfo that all of this draws on.
 * Steps that can fail hand their error back at once through VORERERO_TRY, so nothing after them
 * runs.
 */
#include "cmd/bridge/router/backend_simple.h"

#include <chrono>

#include "cmd/bridge/router/backend_utils.h"
#include "cmd/bridge/router/metrics_hooks.h"
#include "cmd/errors/object_api_errors.h"
#include "pkg/conf/errors.h"
#include "pkg/conf/provider/provider.h"

namespace vorerero::bridge::router {

namespace {

// Returned when the options carry no segment instance: by reads and deletes through firstShard,
// and by PutObject and CompleteMultipartUpload directly.
const Error errNoActiveSegment = errors::New("no active segment instance for the object");
// Kept apart from the error above: here the instance exists but no write has been recorded in it
// yet.
const Error errNoShards = errors::New("the active segment instance has no shards");

using steadyClock = std::chrono::steady_clock;

// Returns a pointer into the instance's own vector, not a copy, so it holds only while the
// instance lives and its Shards do not change. Callers use it within a single call, while opts
// keeps the instance. Both checks must come before front(), which is undefined on an empty vector.
Result<const objectregistry::SegmentShard*> firstShard(const cmd::ObjectOptions& opts) {
  if (!opts.ActiveSegment) return Unexpected(errNoActiveSegment);
  if (opts.ActiveSegment->Shards.empty()) return Unexpected(errNoShards);
  // A second write into the same instance is appended behind the first, so this keeps answering
  // the earlier shard.
  return &opts.ActiveSegment->Shards.front();
}

}  // namespace

// Resolves the bucket for calls that address the backend by virtual bucket. The null check must
// come before the dereference below it. upstreamBucketName can fail as well, for instance for a
// virtual bucket without an upstream bucket in this region, and its error is passed on unchanged.
Result<std::string> simpleBackendRouter::bucketName(const conf::VirtualBucket& vb) const {
  if (!upstream_.simpleRegion) return Unexpected(conf::ErrVirtualRegionMissing);
  return upstreamBucketName(vb, *upstream_.simpleRegion, upstream_);
}

// Callers need the result for the region name in metrics or the ID in a shard. They fetch it
// before they contact the backend, so a region that does not resolve fails the call with nothing
// sent.
Result<conf::UpstreamRegion> simpleBackendRouter::upstreamRegion() const {
  if (!upstream_.simpleRegion) return Unexpected(conf::ErrVirtualRegionMissing);
  return upstream_.simpleRegion->Upstream();
}

// Dereferences simpleRegion without a check, so callers must have got past upstreamRegion(), which
// fails on a null region. It is called last, after the backend has reported success; a failed
// upload therefore leaves the instance as it was.
void simpleBackendRouter::recordShard(objectregistry::SegmentInstance& instance, const conf::UpstreamRegion& ur,
                                      const std::string& bucket, const std::string& key, int64_t size) const {
  instance.VirtualRegionID = upstream_.simpleRegion->ID;
  // Known here without a look-up; the registration reads it.
  instance.VirtualRegion = upstream_.simpleRegion;
  // None matches the single shard at index 0: the object is stored whole, not split.
  instance.Config.Dispersal = objectregistry::DispersalMethod::None;
  // instance.ID is only read here, so the caller must have set it before the write. BackendBucket
  // and BackendKey are the pair firstShard later hands to GetObjectNInfo and DeleteObject, which
  // makes them the object's real address.
  instance.Shards.push_back(objectregistry::SegmentShard{.ID = UUID::NewRandom().String(),
                                                         .SegmentInstanceID = instance.ID,
                                                         .UpstreamRegionID = ur.ID,
                                                         .ShardIndex = 0,
                                                         .Size = size,
                                                         .Digest = "",
                                                         .BackendBucket = bucket,
                                                         .BackendKey = key});
}

// Adds the provider label, so callers pass just the counter, region and amount. The close callback
// in GetObjectNInfo makes the same metrics call by itself, because it captures no router.
void simpleBackendRouter::count(std::string_view counter, const std::string& region, double amount) const {
  metrics::AddProviderRegion(counter, upstream_.provider, region, "none", amount);
}

// Bucket name and location both come from the same virtual region, so they cannot disagree about
// where the bucket belongs.
Error simpleBackendRouter::MakeBucket(const Context& ctx, const conf::VirtualBucket& vb) {
  VORERERO_TRY(std::string bucket, bucketName(vb));
  VORERERO_TRY(conf::UpstreamRegion ur, upstreamRegion());
  return upstream_.client->MakeBucketWithLocation(ctx, bucket, ur.Name);
}

Error simpleBackendRouter::DeleteBucket(const Context& ctx, const conf::VirtualBucket& vb) {
  VORERERO_TRY(std::string bucket, bucketName(vb));
  return upstream_.client->DeleteBucket(ctx, bucket);
}

// The backend's page goes through MutableListObjectsInfo to tie its objects to this backend's ID:
// for a key "b", ObjectBackends["b"] is a list with that one ID.
Result<cmd::ListObjectsInfo> simpleBackendRouter::ListObjects(const Context& ctx, const conf::VirtualBucket& vb,
                                                              const std::string& prefix, const std::string& marker,
                                                              const std::string& delimiter, int64_t maxKeys) {
  // Tested before the bucket is resolved, so a negative limit gives InvalidMaxKeys even for a
  // virtual bucket that has no upstream bucket. Zero passes.
  if (maxKeys < 0) return Unexpected(Error(cmd::InvalidMaxKeys{.MaxKeys = maxKeys}));
  VORERERO_TRY(std::string bucket, bucketName(vb));
  MutableListObjectsInfo merged;
  VORERERO_TRY(cmd::ListObjectsInfo page,
               upstream_.client->ListObjects(ctx, bucket, prefix, marker, delimiter, maxKeys));
  merged.AddListObjectsInfo(upstream_.backendID, page);
  return merged.ToListObjectsInfo(maxKeys);
}

// Hands the client's page back as it came, without the merge step of ListObjects, so no backend ID
// is added. The continuation token also goes to the client unchanged.
Result<cmd::ListObjectsV2Info> simpleBackendRouter::ListObjectsV2(const Context& ctx, const conf::VirtualBucket& vb,
                                                                  const std::string& prefix,
                                                                  const std::string& continuationToken,
                                                                  const std::string& delimiter, int64_t maxKeys,
                                                                  bool fetchOwner, const std::string& startAfter) {
  if (maxKeys < 0) return Unexpected(Error(cmd::InvalidMaxKeys{.MaxKeys = maxKeys}));
  VORERERO_TRY(std::string bucket, bucketName(vb));
  return upstream_.client->ListObjectsV2(ctx, bucket, prefix, continuationToken, delimiter, maxKeys, fetchOwner,
                                         startAfter);
}

// Opens the client's reader at the shard's address and wraps it in a second one, which carries the
// adjusted ObjectInfo and a callback. The callback closes the client's reader and reports the
// metrics, so these are counted when the reading is over, not when it starts.
Result<std::unique_ptr<cmd::GetObjectReader>> simpleBackendRouter::GetObjectNInfo(
    const Context& ctx, const conf::VirtualBucket&, const std::string&, const cmd::HTTPRangeSpec* rs,
    const cmd::Header& h, cmd::LockType lockType, const cmd::ObjectOptions& opts) {
  VORERERO_TRY(const objectregistry::SegmentShard* shard, firstShard(opts));
  VORERERO_TRY(conf::UpstreamRegion ur, upstreamRegion());
  // Taken before the request, so the time reported by the callback covers the backend's answer and
  // the caller's reading.
  const auto start = steadyClock::now();
  VORERERO_TRY(std::unique_ptr<cmd::GetObjectReader> inner,
               upstream_.client->GetObjectNInfo(ctx, shard->BackendBucket, shard->BackendKey, rs, h, lockType, opts));
  // A copy, so the backend ID is set on the info given to the wrapper and the client's reader
  // keeps its own.
  cmd::ObjectInfo oi = inner->ObjInfo;
  oi.BackendID = upstream_.backendID;
  // The wrapper is given this reader and the callback captures it, so ownership has to be shared.
  // The capture also keeps it alive until the callback has run.
  std::shared_ptr<cmd::GetObjectReader> source = std::move(inner);
  // Copied into locals so that the callback captures values instead of this; the returned reader
  // may outlive the router.
  const std::string provider = upstream_.provider;
  const std::string region = ur.Name;
  return cmd::NewGetObjectReaderFromReader(
      source, std::move(oi), nullptr, {[source, provider, region, start] {
        (void)source->Close();
        // Asked for after Close, when the number of bytes read is final.
        const int64_t n = source->BytesRead();
        // A reader closed without reading, or one on an empty object, reports none of the three
        // metrics.
        if (n < 1) return;
        metrics::AddProviderRegion(metrics::kObjectBytesReceived, provider, region, "none", static_cast<double>(n));
        metrics::AddProviderRegion(metrics::kObjectsReceived, provider, region, "none", 1);
        metrics::AddProviderRegion(metrics::kOutResponseTime, provider, region, "none", metrics::SecondsSince(start));
      }});
}

// Every step that can fail stands before the counting and recording, so an error means no metric
// and no shard.
Result<cmd::ObjectInfo> simpleBackendRouter::PutObject(const Context& ctx, const conf::VirtualBucket& vb,
                                                       const std::string& object, cmd::PutObjReader& data,
                                                       const cmd::ObjectOptions& opts) {
  VORERERO_TRY(std::string bucket, bucketName(vb));
  VORERERO_TRY(conf::UpstreamRegion ur, upstreamRegion());
  // Checked before anything is written: the placement must be recorded.
  if (!opts.ActiveSegment) return Unexpected(errNoActiveSegment);
  const auto start = steadyClock::now();
  VORERERO_TRY(cmd::ObjectInfo oi, upstream_.client->PutObject(ctx, bucket, object, data, opts));
  // An upload of unknown length records what the backend stored.
  const int64_t size = data.Reader().Size() >= 0 ? data.Reader().Size() : oi.Size;
  // The clamp keeps the counter from being given a negative amount. With a reader size of 10 the
  // value is 10; with -1 and a stored size of 10 it is also 10; if both are negative, 0 is counted
  // while recordShard still gets the negative size.
  count(metrics::kObjectBytesSent, ur.Name, static_cast<double>(std::max<int64_t>(size, 0)));
  count(metrics::kObjectsSent, ur.Name, 1);
  count(metrics::kInResponseTime, ur.Name, metrics::SecondsSince(start));

  // A name answered by the backend wins over the requested one, because later reads go by the
  // recorded key.
  recordShard(*opts.ActiveSegment, ur, bucket, oi.Name.empty() ? object : oi.Name, size);
  return oi;
}

// Does not remove the shard from the instance. A later read with the same options still reaches
// the backend and gets its not-found error, not errNoShards.
Result<cmd::ObjectInfo> simpleBackendRouter::DeleteObject(const Context& ctx, const conf::VirtualBucket&,
                                                          const std::string&, const cmd::ObjectOptions& opts) {
  VORERERO_TRY(const objectregistry::SegmentShard* shard, firstShard(opts));
  return upstream_.client->DeleteObject(ctx, shard->BackendBucket, shard->BackendKey, opts);
}

// Needs no segment instance, since nothing is readable yet; CompleteMultipartUpload is the step
// that requires one.
Result<std::string> simpleBackendRouter::NewMultipartUpload(const Context& ctx, const conf::VirtualBucket& vb,
                                                            const std::string& object, const cmd::ObjectOptions& opts) {
  VORERERO_TRY(std::string bucket, bucketName(vb));
  return upstream_.client->NewMultipartUpload(ctx, bucket, object, opts);
}

// Counts a part's bytes as it is sent. CompleteMultipartUpload counts just the finished object, so
// the bytes are not added twice.
Result<cmd::PartInfo> simpleBackendRouter::PutObjectPart(const Context& ctx, const conf::VirtualBucket& vb,
                                                         const std::string& object, const std::string& uploadID,
                                                         int64_t partID, cmd::PutObjReader& data,
                                                         const cmd::ObjectOptions& opts) {
  VORERERO_TRY(std::string bucket, bucketName(vb));
  VORERERO_TRY(conf::UpstreamRegion ur, upstreamRegion());
  const auto start = steadyClock::now();
  VORERERO_TRY(cmd::PartInfo part, upstream_.client->PutObjectPart(ctx, bucket, object, uploadID, partID, data, opts));
  count(metrics::kInResponseTime, ur.Name, metrics::SecondsSince(start));
  // A negative reader size means the length is unknown, and then no bytes are counted for the
  // part.
  if (data.Reader().Size() > 0) count(metrics::kObjectBytesSent, ur.Name, static_cast<double>(data.Reader().Size()));
  return part;
}

// Both buckets are resolved against this router's one region, so each needs an upstream bucket
// there. The source is addressed by bucket and name, not through a shard.
Result<cmd::PartInfo> simpleBackendRouter::CopyObjectPart(
    const Context& ctx, const conf::VirtualBucket& srcVB, const std::string& srcObject,
    const conf::VirtualBucket& destVB, const std::string& destObject, const std::string& uploadID, int64_t partID,
    int64_t startOffset, int64_t length, const cmd::ObjectInfo& srcInfo, const cmd::ObjectOptions& srcOpts,
    const cmd::ObjectOptions& destOpts) {
  VORERERO_TRY(std::string src, bucketName(srcVB));
  VORERERO_TRY(std::string dest, bucketName(destVB));
  return upstream_.client->CopyObjectPart(ctx, src, srcObject, dest, destObject, uploadID, partID, startOffset, length,
                                          srcInfo, srcOpts, destOpts);
}

// The router keeps no record of uploads, so the list comes from the backend, and uploadID must be
// one that NewMultipartUpload returned.
Result<cmd::ListPartsInfo> simpleBackendRouter::ListObjectParts(const Context& ctx, const conf::VirtualBucket& vb,
                                                                const std::string& object, const std::string& uploadID,
                                                                int64_t partNumberMarker, int64_t maxParts,
                                                                const cmd::ObjectOptions& opts) {
  VORERERO_TRY(std::string bucket, bucketName(vb));
  return upstream_.client->ListObjectParts(ctx, bucket, object, uploadID, partNumberMarker, maxParts, opts);
}

// A shard is recorded only on completion, so there is nothing in the segment instance to undo
// here.
Error simpleBackendRouter::AbortMultipartUpload(const Context& ctx, const conf::VirtualBucket& vb,
                                                const std::string& object, const std::string& uploadID,
                                                const std::vector<cmd::CompletePart>& parts) {
  VORERERO_TRY(std::string bucket, bucketName(vb));
  return upstream_.client->AbortMultipartUpload(ctx, bucket, object, uploadID, parts);
}

Result<cmd::ObjectInfo> simpleBackendRouter::CompleteMultipartUpload(const Context& ctx, const conf::VirtualBucket& vb,
                                                                     const std::string& object,
                                                                     const std::string& uploadID,
                                                                     const std::vector<cmd::CompletePart>& parts,
                                                                     const cmd::ObjectOptions& opts) {
  VORERERO_TRY(std::string bucket, bucketName(vb));
  VORERERO_TRY(conf::UpstreamRegion ur, upstreamRegion());
  // Must precede the backend call: an upload completed without an instance would be stored with no
  // shard for a read to follow.
  if (!opts.ActiveSegment) return Unexpected(errNoActiveSegment);
  VORERERO_TRY(cmd::ObjectInfo oi,
               upstream_.client->CompleteMultipartUpload(ctx, bucket, object, uploadID, parts, opts));
  // The shard holds what the parts hold upstream (encrypted parts are larger
  // than the client's); a caller that knows no upstream size gives Size.
  int64_t size = 0;
  // The choice is made part by part. Sizes 100 and 50 with upstream sizes 128 and 0 give 128 + 50
  // = 178. An empty list gives 0.
  for (const cmd::CompletePart& p : parts) size += p.UpstreamSize != 0 ? p.UpstreamSize : p.Size;
  count(metrics::kObjectsSent, ur.Name, 1);

  recordShard(*opts.ActiveSegment, ur, bucket, oi.Name.empty() ? object : oi.Name, size);
  return oi;
}

// Both names are resolved before the client is called, so a bucket missing on either side leaves
// the backend untouched.
Result<cmd::ObjectInfo> simpleBackendRouter::CopyObject(const Context& ctx, const conf::VirtualBucket& srcVB,
                                                        const std::string& srcObject, const conf::VirtualBucket& destVB,
                                                        const std::string& destObject, const cmd::ObjectInfo& srcInfo,
                                                        const cmd::ObjectOptions& srcOpts,
                                                        const cmd::ObjectOptions& destOpts) {
  VORERERO_TRY(std::string src, bucketName(srcVB));
  VORERERO_TRY(std::string dest, bucketName(destVB));
  return upstream_.client->CopyObject(ctx, src, srcObject, dest, destObject, srcInfo, srcOpts, destOpts);
}

// Fails whatever the arguments and without a backend call. The ObjInfo of a reader from
// GetObjectNInfo is where this router provides object details.
Result<cmd::ObjectInfo> simpleBackendRouter::GetObjectInfo(const Context&, const conf::VirtualBucket&,
                                                           const std::string&, const cmd::ObjectOptions&) {
  return Unexpected(Error(cmd::NotImplemented{}));
}

Result<cmd::ListMultipartsInfo> simpleBackendRouter::ListMultipartUploads(const Context&, const conf::VirtualBucket&,
                                                                          const std::string&, const std::string&,
                                                                          const std::string&, const std::string&,
                                                                          int64_t) {
  return Unexpected(Error(cmd::NotImplemented{}));
}

Result<cmd::ListObjectVersionsInfo> simpleBackendRouter::ListObjectVersions(const Context&, const conf::VirtualBucket&,
                                                                            const std::string&, const std::string&,
                                                                            const std::string&, const std::string&,
                                                                            int64_t) {
  return Unexpected(Error(cmd::NotImplemented{}));
}

// The codes argument is left as the caller passed it, so the returned error is the answer for the
// whole batch.
Error simpleBackendRouter::DeleteMultipleObjects(const Context&, const conf::VirtualBucket&,
                                                 const std::vector<cmd::ObjectIdentifier>&, cmd::DeleteCodes&) {
  return cmd::NotImplemented{};
}

Error simpleBackendRouter::GetObject(const Context&, const std::string&, const std::string&, int64_t, int64_t,
                                     io::Writer&, const std::string&, const cmd::ObjectOptions&) {
  return cmd::NotImplemented{};
}

// Gives the virtual region's ID, neither its name nor the upstream region, and an empty list when
// no region is set.
std::vector<std::string> simpleBackendRouter::Regions() {
  if (!upstream_.simpleRegion) return {};
  return {upstream_.simpleRegion->ID.String()};
}

// The same ID that reads put in BackendID and ListObjects in ObjectBackends, so callers can match
// them.
std::vector<std::string> simpleBackendRouter::UpstreamBackends() { return {upstream_.backendID}; }

// A missing region gives an empty string here, not the error that bucketName returns.
Result<std::string> simpleBackendRouter::GetBucketLocation(const Context&, const std::string&) {
  return upstream_.simpleRegion ? upstream_.simpleRegion->Name : std::string();
}

// Acts on the client itself, so other holders of the same shared client are affected too.
Error simpleBackendRouter::Shutdown(const Context& ctx) { return upstream_.client->Shutdown(ctx); }

cmd::StorageInfo simpleBackendRouter::StorageInfo(const Context& ctx) { return upstream_.client->StorageInfo(ctx); }

// The order follows the needs: the client takes both the backend and the upstream region's name,
// so both must resolve first. A failure of any of the three steps returns its error and builds no
// router.
Result<std::shared_ptr<simpleBackendRouter>> newSimpleBackendRouter(const Context& ctx, backendClients& clients,
                                                                    const conf::VirtualRegion& region) {
  VORERERO_TRY(conf::Backend backend, region.Backend());
  VORERERO_TRY(conf::UpstreamRegion ur, region.Upstream());
  VORERERO_TRY(auto client, clients.newBackendClient(ctx, backend, ur.Name));
  // The region is copied once here. recordShard then shares this copy by pointer with the
  // instances it fills, so it can outlive the caller's reference and the router.
  return std::make_shared<simpleBackendRouter>(
      upstreamInfo{.client = std::move(client),
                   .simpleRegion = std::make_shared<conf::VirtualRegion>(region),
                   .provider = conf::provider::FromEndpoint(backend.Endpoint),
                   .backendID = backend.ID.String()});
}

}  // namespace vorerero::bridge::router
