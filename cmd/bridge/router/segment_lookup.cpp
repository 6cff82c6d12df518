/*
 * Ends the read path by sending each GetObjectNInfo to the router that matches the active segment
 * instance in its options. The routing object makes that choice from the instance alone; the
 * bucket and object name are passed on but play no part in it. The methods touch no state but the
 * shared routing_. All other operations return cmd::NotImplemented without looking at their
 * arguments, so a layer above has to answer them before they get here.
 */
#include "cmd/bridge/router/segment_lookup.h"

#include "cmd/errors/object_api_errors.h"

namespace vorerero::bridge::router {

namespace {

// Kept apart from NotImplemented: the operation is served, but the caller did not say which
// instance to read.
const Error errNoActiveSegment = errors::New("a read needs its active segment instance");

}  // namespace

Result<std::unique_ptr<cmd::GetObjectReader>> segmentLookupBackend::GetObjectNInfo(
    const Context& ctx, const conf::VirtualBucket& vb, const std::string& object, const cmd::HTTPRangeSpec* rs,
    const cmd::Header& h, cmd::LockType lockType, const cmd::ObjectOptions& opts) {
  // The next line dereferences the instance. There is no fallback to the bucket's region, because
  // the data may lie in a different one.
  if (!opts.ActiveSegment) return Unexpected(errNoActiveSegment);
  // Chosen anew for each read, so two reads through this layer can go to different routers. An
  // instance with dispersal gets a composite router, one in either cache region the write-back
  // cache router. A failure, such as an unloaded region record, is returned as it is.
  VORERERO_TRY(auto router, routing_->routerForSegment(ctx, *opts.ActiveSegment));
  // All arguments go on unchanged, including opts, since the router needs the same active instance
  // to find the data. The local router pointer is released on return while the reader lives on, so
  // the reader must itself hold whatever it still uses.
  return router->GetObjectNInfo(ctx, vb, object, rs, h, lockType, opts);
}

// The lookup serves reads only.
Error segmentLookupBackend::AbortMultipartUpload(const Context&, const conf::VirtualBucket&, const std::string&,
                                                 const std::string&, const std::vector<cmd::CompletePart>&) {
  return Error(cmd::NotImplemented{});
}

// Methods that return a Result have to wrap the error in Unexpected; those that return a plain
// Error give it directly. Either way the concrete type stays cmd::NotImplemented, which callers
// can detect with errors::As.
Result<cmd::ObjectInfo> segmentLookupBackend::CompleteMultipartUpload(const Context&, const conf::VirtualBucket&,
                                                                      const std::string&, const std::string&,
                                                                      const std::vector<cmd::CompletePart>&,
                                                                      const cmd::ObjectOptions&) {
  return Unexpected(Error(cmd::NotImplemented{}));
}

// Refused as a whole, although a copy begins with a read: the source is not opened and the
// destination is not touched.
Result<cmd::ObjectInfo> segmentLookupBackend::CopyObject(const Context&, const conf::VirtualBucket&, const std::string&,
                                                         const conf::VirtualBucket&, const std::string&,
                                                         const cmd::ObjectInfo&, const cmd::ObjectOptions&,
                                                         const cmd::ObjectOptions&) {
  return Unexpected(Error(cmd::NotImplemented{}));
}

Result<cmd::PartInfo> segmentLookupBackend::CopyObjectPart(const Context&, const conf::VirtualBucket&,
                                                           const std::string&, const conf::VirtualBucket&,
                                                           const std::string&, const std::string&, int64_t, int64_t,
                                                           int64_t, const cmd::ObjectInfo&, const cmd::ObjectOptions&,
                                                           const cmd::ObjectOptions&) {
  return Unexpected(Error(cmd::NotImplemented{}));
}

// A bucket call names no segment instance, so there would be nothing to choose a router by. The
// same holds for MakeBucket.
Error segmentLookupBackend::DeleteBucket(const Context&, const conf::VirtualBucket&) {
  return Error(cmd::NotImplemented{});
}

// The DeleteCodes argument is left as the caller passed it, so only the returned error tells that
// nothing was deleted.
Error segmentLookupBackend::DeleteMultipleObjects(const Context&, const conf::VirtualBucket&,
                                                  const std::vector<cmd::ObjectIdentifier>&, cmd::DeleteCodes&) {
  return Error(cmd::NotImplemented{});
}

Result<cmd::ObjectInfo> segmentLookupBackend::DeleteObject(const Context&, const conf::VirtualBucket&,
                                                           const std::string&, const cmd::ObjectOptions&) {
  return Unexpected(Error(cmd::NotImplemented{}));
}

// Refused even though it only reads. Object information is available through GetObjectNInfo, whose
// reader carries it in ObjInfo.
Result<cmd::ObjectInfo> segmentLookupBackend::GetObjectInfo(const Context&, const conf::VirtualBucket&,
                                                            const std::string&, const cmd::ObjectOptions&) {
  return Unexpected(Error(cmd::NotImplemented{}));
}

// No ObjectOptions come with this call, so no active instance could be given. This also applies to
// the three object listings below.
Result<cmd::ListMultipartsInfo> segmentLookupBackend::ListMultipartUploads(const Context&, const conf::VirtualBucket&,
                                                                           const std::string&, const std::string&,
                                                                           const std::string&, const std::string&,
                                                                           int64_t) {
  return Unexpected(Error(cmd::NotImplemented{}));
}

Result<cmd::ListPartsInfo> segmentLookupBackend::ListObjectParts(const Context&, const conf::VirtualBucket&,
                                                                 const std::string&, const std::string&, int64_t,
                                                                 int64_t, const cmd::ObjectOptions&) {
  return Unexpected(Error(cmd::NotImplemented{}));
}

Result<cmd::ListObjectVersionsInfo> segmentLookupBackend::ListObjectVersions(const Context&, const conf::VirtualBucket&,
                                                                             const std::string&, const std::string&,
                                                                             const std::string&, const std::string&,
                                                                             int64_t) {
  return Unexpected(Error(cmd::NotImplemented{}));
}

Result<cmd::ListObjectsInfo> segmentLookupBackend::ListObjects(const Context&, const conf::VirtualBucket&,
                                                               const std::string&, const std::string&,
                                                               const std::string&, int64_t) {
  return Unexpected(Error(cmd::NotImplemented{}));
}

Result<cmd::ListObjectsV2Info> segmentLookupBackend::ListObjectsV2(const Context&, const conf::VirtualBucket&,
                                                                   const std::string&, const std::string&,
                                                                   const std::string&, int64_t, bool,
                                                                   const std::string&) {
  return Unexpected(Error(cmd::NotImplemented{}));
}

Error segmentLookupBackend::MakeBucket(const Context&, const conf::VirtualBucket&) {
  return Error(cmd::NotImplemented{});
}

// No upload ID is handed out, so no multipart upload can begin through this layer.
Result<std::string> segmentLookupBackend::NewMultipartUpload(const Context&, const conf::VirtualBucket&,
                                                             const std::string&, const cmd::ObjectOptions&) {
  return Unexpected(Error(cmd::NotImplemented{}));
}

// The upload is not read, so its data is still there for the caller after the refusal.
Result<cmd::ObjectInfo> segmentLookupBackend::PutObject(const Context&, const conf::VirtualBucket&, const std::string&,
                                                        cmd::PutObjReader&, const cmd::ObjectOptions&) {
  return Unexpected(Error(cmd::NotImplemented{}));
}

Result<cmd::PartInfo> segmentLookupBackend::PutObjectPart(const Context&, const conf::VirtualBucket&,
                                                          const std::string&, const std::string&, int64_t,
                                                          cmd::PutObjReader&, const cmd::ObjectOptions&) {
  return Unexpected(Error(cmd::NotImplemented{}));
}

// The layer shares ownership of the routing, but nothing here calls Shutdown on it; that stays
// with whoever runs it. A null routing is not rejected at this point, and GetObjectNInfo
// dereferences it, so the caller must pass a real one, for which unavailableRouting will do.
std::shared_ptr<cmd::MiddlewareLayer> NewSegmentLookupBackend(std::shared_ptr<Routing> routing) {
  return std::make_shared<segmentLookupBackend>(std::move(routing));
}

}  // namespace vorerero::bridge::router
