/*
 * Implements a pass-through object layer: each method hands its arguments, in the order received,
 * to the method of the same name on the layer held in inner_ and returns that layer's result as it
 * is. No method here checks an argument, retries or translates an error, so success and failure
 * are both decided by the inner layer. No method calls another virtual method of this object
 * either, so an override in a derived class changes just the operation it overrides, not related
 * ones. The one piece of state is the inner_ pointer, which is dereferenced without a null check.
 */
#include "cmd/bridge/router/forwarding_object_layer.h"

namespace vorerero::bridge::router {

// A wrapper that keeps state per upload has to drop it here as well as in CompleteMultipartUpload,
// since an upload can end through either call.
Error forwardingObjectLayer::AbortMultipartUpload(const Context& ctx, const std::string& bucket,
                                                  const std::string& object, const std::string& uploadID,
                                                  const std::vector<cmd::CompletePart>& uploadedParts) {
  return inner_->AbortMultipartUpload(ctx, bucket, object, uploadID, uploadedParts);
}

// The parts go on in the order the caller gave; nothing here sorts them or removes duplicates. A
// wrapper that alters what PutObjectPart reports must undo that on these parts before delegating.
Result<cmd::ObjectInfo> forwardingObjectLayer::CompleteMultipartUpload(const Context& ctx, const std::string& bucket,
                                                                       const std::string& object,
                                                                       const std::string& uploadID,
                                                                       const std::vector<cmd::CompletePart>& parts,
                                                                       const cmd::ObjectOptions& opts) {
  return inner_->CompleteMultipartUpload(ctx, bucket, object, uploadID, parts, opts);
}

// The copy is a single call on the inner layer and is not split into a read and a write here. A
// wrapper that transforms data in GetObjectNInfo or PutObject therefore does not see copied
// objects unless it overrides this too. The four names share one type, so swapping the source and
// destination pairs would still compile.
Result<cmd::ObjectInfo> forwardingObjectLayer::CopyObject(const Context& ctx, const std::string& srcBucket,
                                                          const std::string& srcObject, const std::string& destBucket,
                                                          const std::string& destObject, const cmd::ObjectInfo& srcInfo,
                                                          const cmd::ObjectOptions& srcOpts,
                                                          const cmd::ObjectOptions& destOpts) {
  return inner_->CopyObject(ctx, srcBucket, srcObject, destBucket, destObject, srcInfo, srcOpts, destOpts);
}

// partID, startOffset and length are all int64_t, so a wrong order compiles without complaint. The
// range is not compared with srcInfo here.
Result<cmd::PartInfo> forwardingObjectLayer::CopyObjectPart(
    const Context& ctx, const std::string& srcBucket, const std::string& srcObject, const std::string& destBucket,
    const std::string& destObject, const std::string& uploadID, int64_t partID, int64_t startOffset, int64_t length,
    const cmd::ObjectInfo& srcInfo, const cmd::ObjectOptions& srcOpts, const cmd::ObjectOptions& destOpts) {
  return inner_->CopyObjectPart(ctx, srcBucket, srcObject, destBucket, destObject, uploadID, partID, startOffset,
                                length, srcInfo, srcOpts, destOpts);
}

// Whether a bucket that still holds objects may go is not checked here; a refusal arrives as the
// inner layer's error.
Error forwardingObjectLayer::DeleteBucket(const Context& ctx, const std::string& bucket) {
  return inner_->DeleteBucket(ctx, bucket);
}

Error forwardingObjectLayer::DeleteBucketPolicy(const Context& ctx, const std::string& bucket) {
  return inner_->DeleteBucketPolicy(ctx, bucket);
}

// codes is an output argument: the caller's own object is passed down, so whatever the inner layer
// writes there stays visible even when the returned Error is set. The batch is not turned into
// DeleteObject calls, so overriding DeleteObject alone does not cover it.
Error forwardingObjectLayer::DeleteMultipleObjects(const Context& ctx, const std::string& bucket,
                                                   const std::vector<cmd::ObjectIdentifier>& objects,
                                                   cmd::DeleteCodes& codes) {
  return inner_->DeleteMultipleObjects(ctx, bucket, objects, codes);
}

Result<cmd::ObjectInfo> forwardingObjectLayer::DeleteObject(const Context& ctx, const std::string& bucket,
                                                            const std::string& object, const cmd::ObjectOptions& opts) {
  return inner_->DeleteObject(ctx, bucket, object, opts);
}

Result<cmd::BucketInfo> forwardingObjectLayer::GetBucketInfo(const Context& ctx, const std::string& bucket) {
  return inner_->GetBucketInfo(ctx, bucket);
}

Result<std::string> forwardingObjectLayer::GetBucketLocation(const Context& ctx, const std::string& bucket) {
  return inner_->GetBucketLocation(ctx, bucket);
}

// The policy is not copied on the way out. A wrapper that wants to edit it should work on its own
// copy, because the shared pointer may have other holders.
Result<std::shared_ptr<policy::Policy>> forwardingObjectLayer::GetBucketPolicy(const Context& ctx,
                                                                               const std::string& bucket) {
  return inner_->GetBucketPolicy(ctx, bucket);
}

// Bytes go from the inner layer straight into the caller's writer with no buffer between, so
// nothing here can take back what was written before an error is returned.
Error forwardingObjectLayer::GetObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                       int64_t startOffset, int64_t length, io::Writer& writer, const std::string& etag,
                                       const cmd::ObjectOptions& opts) {
  return inner_->GetObject(ctx, bucket, object, startOffset, length, writer, etag, opts);
}

Result<cmd::ObjectInfo> forwardingObjectLayer::GetObjectInfo(const Context& ctx, const std::string& bucket,
                                                             const std::string& object,
                                                             const cmd::ObjectOptions& opts) {
  return inner_->GetObjectInfo(ctx, bucket, object, opts);
}

// rs is handed on as a bare pointer, null included, and is not dereferenced here. The unique_ptr
// in the result moves ownership of the reader to the caller; this object keeps no hold on it.
Result<std::unique_ptr<cmd::GetObjectReader>> forwardingObjectLayer::GetObjectNInfo(
    const Context& ctx, const std::string& bucket, const std::string& object, const cmd::HTTPRangeSpec* rs,
    const cmd::Header& h, cmd::LockType lockType, const cmd::ObjectOptions& opts) {
  return inner_->GetObjectNInfo(ctx, bucket, object, rs, h, lockType, opts);
}

Error forwardingObjectLayer::HeadBucket(const Context& ctx, const std::string& bucket) {
  return inner_->HeadBucket(ctx, bucket);
}

// dryRun and remove are neighbouring bools, so their order matters: swapped, a call with dryRun
// true and remove false would reach the inner layer as a real run with removal.
Result<radazi::HealResultItem> forwardingObjectLayer::HealBucket(const Context& ctx, const std::string& bucket,
                                                                 bool dryRun, bool remove) {
  return inner_->HealBucket(ctx, bucket, dryRun, remove);
}

Result<radazi::HealResultItem> forwardingObjectLayer::HealFormat(const Context& ctx, bool dryRun) {
  return inner_->HealFormat(ctx, dryRun);
}

Result<radazi::HealResultItem> forwardingObjectLayer::HealObject(const Context& ctx, const std::string& bucket,
                                                                 const std::string& object, bool dryRun, bool remove,
                                                                 radazi::HealScanMode scanMode) {
  return inner_->HealObject(ctx, bucket, object, dryRun, remove, scanMode);
}

// fn is called by the inner layer, not here, and its Error goes back to that layer. A wrapper that
// needs to see or rename each object has to pass down a function of its own that calls fn.
Error forwardingObjectLayer::HealObjects(
    const Context& ctx, const std::string& bucket, const std::string& prefix,
    const std::function<Error(const std::string& bucket, const std::string& object)>& fn) {
  return inner_->HealObjects(ctx, bucket, prefix, fn);
}

// A wrapper that adds or removes a capability must override the matching support method as well,
// or callers keep getting the inner layer's answer.
bool forwardingObjectLayer::IsCompressionSupported() { return inner_->IsCompressionSupported(); }

bool forwardingObjectLayer::IsEncryptionSupported() { return inner_->IsEncryptionSupported(); }

bool forwardingObjectLayer::IsListenBucketSupported() { return inner_->IsListenBucketSupported(); }

bool forwardingObjectLayer::IsNotificationSupported() { return inner_->IsNotificationSupported(); }

Result<std::vector<cmd::BucketInfo>> forwardingObjectLayer::ListBuckets(const Context& ctx) {
  return inner_->ListBuckets(ctx);
}

Result<std::vector<cmd::BucketInfo>> forwardingObjectLayer::ListBucketsHeal(const Context& ctx) {
  return inner_->ListBucketsHeal(ctx);
}

// No default or cap is applied to maxUploads; zero and negative values go down as they are.
// keyMarker and uploadIDMarker describe one position together, so a wrapper that changes one has
// to keep the other in step.
Result<cmd::ListMultipartsInfo> forwardingObjectLayer::ListMultipartUploads(
    const Context& ctx, const std::string& bucket, const std::string& prefix, const std::string& keyMarker,
    const std::string& uploadIDMarker, const std::string& delimiter, int64_t maxUploads) {
  return inner_->ListMultipartUploads(ctx, bucket, prefix, keyMarker, uploadIDMarker, delimiter, maxUploads);
}

Result<cmd::ListPartsInfo> forwardingObjectLayer::ListObjectParts(const Context& ctx, const std::string& bucket,
                                                                  const std::string& object,
                                                                  const std::string& uploadID, int64_t partNumberMarker,
                                                                  int64_t maxParts, const cmd::ObjectOptions& opts) {
  return inner_->ListObjectParts(ctx, bucket, object, uploadID, partNumberMarker, maxParts, opts);
}

// A wrapper that rewrites object names in the results must translate prefix and marker in the
// opposite direction, or the next page starts at the wrong place.
Result<cmd::ListObjectVersionsInfo> forwardingObjectLayer::ListObjectVersions(
    const Context& ctx, const std::string& bucket, const std::string& prefix, const std::string& marker,
    const std::string& versionMarker, const std::string& delimiter, int64_t maxKeys) {
  return inner_->ListObjectVersions(ctx, bucket, prefix, marker, versionMarker, delimiter, maxKeys);
}

// One call makes one inner call and returns that page; a truncated listing is not continued here.
Result<cmd::ListObjectsInfo> forwardingObjectLayer::ListObjects(const Context& ctx, const std::string& bucket,
                                                                const std::string& prefix, const std::string& marker,
                                                                const std::string& delimiter, int64_t maxKeys) {
  return inner_->ListObjects(ctx, bucket, prefix, marker, delimiter, maxKeys);
}

// Independent of ListObjects: the continuation token is left unread, so a wrapper that filters
// listings has to override both versions.
Result<cmd::ListObjectsV2Info> forwardingObjectLayer::ListObjectsV2(const Context& ctx, const std::string& bucket,
                                                                    const std::string& prefix,
                                                                    const std::string& continuationToken,
                                                                    const std::string& delimiter, int64_t maxKeys,
                                                                    bool fetchOwner, const std::string& startAfter) {
  return inner_->ListObjectsV2(ctx, bucket, prefix, continuationToken, delimiter, maxKeys, fetchOwner, startAfter);
}

Error forwardingObjectLayer::MakeBucketWithLocation(const Context& ctx, const std::string& bucket,
                                                    const std::string& location) {
  return inner_->MakeBucketWithLocation(ctx, bucket, location);
}

Result<std::string> forwardingObjectLayer::NewMultipartUpload(const Context& ctx, const std::string& bucket,
                                                              const std::string& object,
                                                              const cmd::ObjectOptions& opts) {
  return inner_->NewMultipartUpload(ctx, bucket, object, opts);
}

// Does not go through PutObject, so a wrapper that inspects or changes written data needs both
// overrides. data is a mutable reference: a wrapper that reads from it before delegating must pass
// on a reader that still yields the whole stream.
Result<cmd::ObjectInfo> forwardingObjectLayer::PutChunkedObject(const Context& ctx, const std::string& bucket,
                                                                const std::string& object,
                                                                const cmd::QueryValues& query, cmd::PutObjReader& data,
                                                                const cmd::ObjectOptions& opts) {
  return inner_->PutChunkedObject(ctx, bucket, object, query, data, opts);
}

// Makes a single attempt. A retry added here could not simply reuse data, since the first attempt
// may already have read part of it.
Result<cmd::ObjectInfo> forwardingObjectLayer::PutObject(const Context& ctx, const std::string& bucket,
                                                         const std::string& object, cmd::PutObjReader& data,
                                                         const cmd::ObjectOptions& opts) {
  return inner_->PutObject(ctx, bucket, object, data, opts);
}

Result<cmd::PartInfo> forwardingObjectLayer::PutObjectPart(const Context& ctx, const std::string& bucket,
                                                           const std::string& object, const std::string& uploadID,
                                                           int64_t partID, cmd::PutObjReader& data,
                                                           const cmd::ObjectOptions& opts) {
  return inner_->PutObjectPart(ctx, bucket, object, uploadID, partID, data, opts);
}

Error forwardingObjectLayer::ReloadFormat(const Context& ctx, bool dryRun) { return inner_->ReloadFormat(ctx, dryRun); }

Error forwardingObjectLayer::SetBucketPolicy(const Context& ctx, const std::string& bucket,
                                             const policy::Policy& policy) {
  return inner_->SetBucketPolicy(ctx, bucket, policy);
}

// Shuts down the wrapped layer itself, so other holders of the same shared layer are affected too.
// The object stays allocated until the last shared pointer to it is gone.
Error forwardingObjectLayer::Shutdown(const Context& ctx) { return inner_->Shutdown(ctx); }

cmd::StorageInfo forwardingObjectLayer::StorageInfo(const Context& ctx) { return inner_->StorageInfo(ctx); }

}  // namespace vorerero::bridge::router
