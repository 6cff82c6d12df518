/*
 * Implements the write half of a storage layer that keeps object records in a registry and hands
 * the bytes to the layer below through Next(). A plain write opens a registry transaction, stores
 * the data under the ID the registry assigned, then commits size, ETag, checksum and segment, so
 * the client's key lives in the registry and not below. If a step fails after data was stored, the
 * Rollbacker carried in the options undoes it. Multipart calls follow the same pattern with the
 * upload ID as the name below, and the upload's saved segment config ties its parts together.
 * Deletes change the registry alone.
 */
#include <algorithm>

#include "cmd/bridge/router/routing.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/logger/logger.h"
#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "pkg/base/unavailable.h"
#include "pkg/hash/checksum.h"
#include "pkg/middleware/registry_middleware.h"
#include "pkg/objectregistry/errors.h"
#include "pkg/objectregistry/multipart.h"
#include "pkg/objectregistry/register_object.h"

namespace vorerero::middleware {

namespace {

using objectregistry::SegmentInstance;

// Returned by CopyObject when the source carries neither a reader nor a segment to link, whichever
// its branch needs.
const Error errNoAssociatedData = errors::New("object has no associated data");
const Error errNoBridge = errors::New("configuration facade not installed");

// Runs the undo list of a failed write; err is kept as the cause. A commit
// whose outcome is unknown may have recorded the write: its data stays (the
// cache sweep removes it if nothing names it).
Error rolledBack(cmd::Rollbacker* rollbacks, const Error& err) {
  // A null list means nothing was stored that needs undoing, as in a copy within one bucket. The
  // outcome check comes before Rollback() because removing data that a commit may have recorded
  // would leave an object without bytes.
  if (!rollbacks || errors::Is(err, ErrOutcomeUnknown)) return err;
  if (Error rerr = rollbacks->Rollback(); rerr) {
    // The rollback error goes in as text while err is passed as an error, so callers can still
    // test for the original failure.
    return errors::Errorf("rollback failed: {} (rollback reason: {})", rerr.Message(), err);
  }
  return err;
}

objectregistry::Metadata registryMetadata(const cmd::Metadata& m) { return {m.begin(), m.end()}; }

objectregistry::ObjectArgs newObjectArgs(const conf::VirtualBucket& vb, const std::string& key,
                                         const cmd::ObjectOptions& opts, bool isCopy) {
  return {.Name = key, .Bucket = vb, .Metadata = registryMetadata(opts.UserDefined), .IsCopyAction = isCopy};
}

// With an ID the instance stands for the data of a whole object, as in a put, a cross-bucket copy
// or a completed upload. Parts and new uploads go without one, since their data does not yet
// belong to a finished object. The result is shared so that what the layers below write into it
// can be read back after the call.
std::shared_ptr<SegmentInstance> newInstance(bool withID, const objectregistry::SegmentConfig& config = {}) {
  auto instance = std::make_shared<SegmentInstance>();
  if (withID) instance->ID = UUID::NewRandom().String();
  instance->Config = config;
  return instance;
}

bool versioned(const conf::VirtualBucket& vb) { return vb.Versioning == "Enabled"; }

// ErrObjectNotFound counts too: a condition on the current object can also fail because there is
// no such object. Callers use this to tell an expected answer from a commit failure worth logging.
bool conditionFailed(const Error& err) {
  return errors::Is(err, objectregistry::ErrPreconditionFailed) || errors::Is(err, objectregistry::ErrObjectNotFound);
}

// The stored text of the checksum the upload computed (as the client sent
// the bytes), "" when none was asked.
std::string uploadChecksum(const cmd::PutObjReader& data) {
  // Call this after the layer below has read the stream, since the checksum covers the bytes read
  // so far.
  auto c = data.RawReader().ChecksumCurrent();
  return c ? hash::FullObjectChecksum(c->first, c->second).Text() : std::string();
}

// The composite checksum of the completed parts when every one has a
// checksum of one algorithm (none otherwise), after checking the checksum
// the client names for a part, if any, against the registered one.
Result<std::string> completedChecksum(const std::vector<cmd::CompletePart>& sorted,
                                      const std::map<int, objectregistry::MultipartUploadPart>& registered) {
  // Holds the algorithm of the first part whose checksum decodes; later parts are compared with
  // it.
  std::optional<hash::ChecksumAlgorithm> alg;
  std::vector<std::string> raws;
  bool all = true;
  for (const cmd::CompletePart& p : sorted) {
    // at() throws for an unknown part number, so the caller must first have checked that each part
    // is registered, as the loop in CompleteMultipartUpload does.
    const objectregistry::MultipartUploadPart& r = registered.at(static_cast<int>(p.PartNumber));
    std::optional<hash::StoredChecksum> stored = hash::ParseStoredChecksum(r.Checksum);
    // A client checksum is rejected when the part has none registered, when the algorithm name
    // differs, or when the value differs. A part sent without one skips this test.
    if (!p.Checksum.empty() &&
        (!stored || hash::Name(stored->Algorithm) != p.ChecksumAlgorithm || stored->Value != p.Checksum)) {
      return Unexpected(Error(cmd::InvalidPart{.PartNumber = p.PartNumber, .ExpETag = p.ETag, .GotETag = r.ETag}));
    }
    std::optional<std::string> raw = stored ? hash::DecodeChecksum(stored->Algorithm, stored->Value) : std::nullopt;
    // The loop goes on after a missing or mixed algorithm so that the client checksums of later
    // parts are still verified. For example, with CRC32 on part 1 and SHA256 on part 2 the result
    // will be empty, yet a wrong checksum named for part 3 still gives InvalidPart.
    if (!raw || (alg && *alg != stored->Algorithm)) {
      all = false;
      continue;
    }
    alg = stored->Algorithm;
    // Decoded values are collected in part order, because a composite checksum depends on the
    // order of its inputs.
    raws.push_back(std::move(*raw));
  }
  if (!all || !alg) return std::string();
  return hash::CompositeChecksum(*alg, raws).Text();
}

// The layer below keeps every upload of a part under a key of its own (the
// cache's), which the registry stops naming once another upload of the part
// number has replaced it. A failed removal is left to the cache sweep.
void removeReplacedPart(const Context& ctx, cmd::MiddlewareLayer& below, const std::string& key) {
  // The shard's BackendKey tells the layer below what to delete, so the instance needs neither ID
  // nor config.
  auto instance = newInstance(false);
  instance->Shards.push_back(objectregistry::SegmentShard{.BackendKey = key});
  Result<cmd::ObjectInfo> removed = below.DeleteObject(ctx, {}, key, cmd::ObjectOptions{.ActiveSegment = instance});
  if (!removed) {
    logger::LogIf(ctx, errors::Errorf("failed to remove the replaced part \"{}\": {}", key, removed.error()));
  }
}

// Maps the bucket's versioning state to what a delete without a version ID does. "Enabled" adds a
// versioned marker, "Disabled" removes the object for good, and anything else, such as
// "Suspended", leaves a null marker.
objectregistry::DeleteMethod deleteMethod(const std::string& versioning) {
  if (versioning == "Enabled") return objectregistry::DeleteVersionedMarker;
  if (versioning == "Disabled") return objectregistry::DeletePermanent;
  return objectregistry::DeleteNullMarker;
}

}  // namespace

// A null next is replaced by a lookup backend over unavailable routing, so Next() can be
// dereferenced without a check in the methods here.
registryMiddleware::registryMiddleware(std::shared_ptr<cmd::MiddlewareLayer> next, objectregistry::PgRegistry reg,
                                       bridge::router::BridgeFn bridge)
    : cmd::MiddlewareLayerBase(next ? std::move(next)
                                    : bridge::router::NewSegmentLookupBackend(bridge::router::unavailableRouting())),
      reg_(std::move(reg)),
      bridge_(std::move(bridge)) {}

Result<cmd::ObjectInfo> registryMiddleware::PutObject(const Context& ctx, const conf::VirtualBucket& vb,
                                                      const std::string& object, cmd::PutObjReader& data,
                                                      const cmd::ObjectOptions& opts) {
  // The transaction comes first because its object ID is the name the bytes are stored under.
  // Nothing is committed until the data is in place.
  VORERERO_TRY(auto tx, reg_.RegisterVirtualObject(ctx, newObjectArgs(vb, object, opts, false)));
  cmd::ObjectOptions o = opts;
  o.ActiveSegment = newInstance(true);
  o.NewObjectAttrs = std::make_shared<objectregistry::ObjectExtAttrs>();
  // A fresh list replaces the caller's, so a rollback here undoes this write and nothing else.
  o.Rollbacks = std::make_shared<cmd::Rollbacker>();
  Result<cmd::ObjectInfo> written = Next()->PutObject(ctx, vb, tx.GetVirtualObjectInfo().ID, data, o);
  if (!written) return Unexpected(rolledBack(o.Rollbacks.get(), written.error()));

  // The MD5 is complete once the layer below has consumed the stream, so the ETag cannot be taken
  // earlier.
  Result<std::string> etag = data.MD5CurrentHexString();
  if (!etag) return Unexpected(rolledBack(o.Rollbacks.get(), etag.error()));
  tx.SetSize(data.Size());
  tx.SetETag(*etag);
  tx.SetChecksum(uploadChecksum(data));
  // Read after the write, so the registry records the instance as the layers below left it.
  tx.SetNewSegmentInstance(*o.ActiveSegment);
  tx.SetExtendedAttributes(objectregistry::ObjectExtAttrs{});
  tx.SetVersioned(versioned(vb));
  // The condition is settled at Commit(), when the bytes are already stored. That is why a failed
  // condition also goes through rolledBack().
  tx.SetCondition(opts.Condition);
  if (Error err = tx.Commit(); err) {
    // A condition that does not hold is the client's answer, not a failure.
    if (conditionFailed(err)) return Unexpected(rolledBack(o.Rollbacks.get(), err));
    Error wrapped = errors::Errorf("failed to commit \"{}\" to registry: {}", object, err);
    logger::LogIf(ctx, wrapped);
    // The wrapped error must still match ErrOutcomeUnknown in rolledBack(), or data that the
    // registry may have recorded would be deleted.
    return Unexpected(rolledBack(o.Rollbacks.get(), wrapped));
  }
  return objectInfoFromRegistry(vb, tx.GetVirtualObjectInfo(), false);
}

// Copies between buckets stream the bytes into a new segment. Within one bucket no data moves: the
// new object is registered against the segment the source already uses.
Result<cmd::ObjectInfo> registryMiddleware::CopyObject(const Context& ctx, const conf::VirtualBucket& srcVB,
                                                       const std::string&, const conf::VirtualBucket& destVB,
                                                       const std::string& destObject, const cmd::ObjectInfo& srcInfo,
                                                       const cmd::ObjectOptions&, const cmd::ObjectOptions& destOpts) {
  VORERERO_TRY(auto tx, reg_.RegisterVirtualObject(ctx, newObjectArgs(destVB, destObject, destOpts, true)));
  // Stays null for a copy within one bucket, which makes rolledBack() return the commit error
  // unchanged and leaves the shared segment alone.
  std::shared_ptr<cmd::Rollbacker> rollbacks;
  // Compares IDs, not names, to decide whether the segment can be shared.
  if (srcVB.ID != destVB.ID) {
    cmd::ObjectOptions o = destOpts;
    o.ActiveSegment = newInstance(true);
    o.Rollbacks = rollbacks = std::make_shared<cmd::Rollbacker>();
    if (!srcInfo.Reader) return Unexpected(errNoAssociatedData);
    cmd::PutObjReader stream = cmd::NewPutObjReader(srcInfo.Reader, nullptr, "");
    Result<cmd::ObjectInfo> written = Next()->PutObject(ctx, destVB, tx.GetVirtualObjectInfo().ID, stream, o);
    if (!written) {
      (void)rollbacks->Rollback();  // always succeeds
      return written;
    }
    tx.SetNewSegmentInstance(*o.ActiveSegment);
  } else {
    if (srcInfo.ObjectSegments.empty() || !srcInfo.ObjectSegments.front()) {
      return Unexpected(errNoAssociatedData);
    }
    const objectregistry::ObjectSegment& link = *srcInfo.ObjectSegments.front();
    // The link may carry the loaded segment or just its ID; the loaded one takes precedence.
    tx.SetExistingSegmentID(link.Segment ? link.Segment->ID : link.SegmentID);
  }
  tx.SetSize(srcInfo.Size);
  // The source's ETag is carried over, not recomputed. A source made from three parts keeps its
  // "-3" suffix even when its bytes were streamed here as one write.
  tx.SetETag(srcInfo.ETag);
  // The bytes are the source's: so is their checksum.
  tx.SetChecksum(srcInfo.Checksum);
  tx.SetExpiry(srcInfo.Expiry);
  tx.SetExtendedAttributes(objectregistry::ObjectExtAttrs{});
  tx.SetVersioned(versioned(destVB));
  tx.SetCondition(destOpts.Condition);
  if (Error err = tx.Commit(); err) {
    // A condition that does not hold is returned without logging; other commit errors are logged
    // first.
    if (!conditionFailed(err)) logger::LogIf(ctx, err);
    return Unexpected(rolledBack(rollbacks.get(), err));
  }
  return objectInfoFromRegistry(destVB, tx.GetVirtualObjectInfo(), false);
}

// Two upload IDs are in play. The registry's own is returned to the client and serves as the
// object name below, while the ID the lower layer answers with is saved for later part, complete
// and abort calls.
Result<std::string> registryMiddleware::NewMultipartUpload(const Context& ctx, const conf::VirtualBucket& vb,
                                                           const std::string& object, const cmd::ObjectOptions& opts) {
  VORERERO_TRY(auto tx, reg_.RegisterMultipartUpload(ctx, newObjectArgs(vb, object, opts, false)));
  cmd::ObjectOptions o = opts;
  o.NewObjectAttrs = std::make_shared<objectregistry::ObjectExtAttrs>();
  o.ActiveSegment = newInstance(false);
  VORERERO_TRY(std::string upstreamID, Next()->NewMultipartUpload(ctx, vb, tx.UploadID(), o));
  tx.SetUpstreamUploadID(upstreamID);
  tx.SetExtendedAttributes(objectregistry::ObjectExtAttrs{});
  // Saved after the lower layer has had the chance to fill it in. PutObjectPart and
  // CompleteMultipartUpload start from this config, so changing the order would lose what was
  // chosen here.
  tx.SetSegmentConfig(o.ActiveSegment->Config);
  if (Error err = tx.Commit(ctx); err) {
    return Unexpected(
        rolledBack(opts.Rollbacks.get(), errors::Errorf("failed to commit \"{}\" to registry: {}", object, err)));
  }
  return tx.UploadID();
}

Result<cmd::PartInfo> registryMiddleware::PutObjectPart(const Context& ctx, const conf::VirtualBucket& vb,
                                                        const std::string& object, const std::string& uploadID,
                                                        int64_t partID, cmd::PutObjReader& data,
                                                        const cmd::ObjectOptions& opts) {
  VORERERO_TRY(objectregistry::MultipartUploadInfo upload,
               reg_.GetVirtualMultipartUploadInfo(ctx, vb, object, uploadID));
  cmd::ObjectOptions o = opts;
  // Starts from the config saved with the upload, so the parts and the final object share one
  // segment config.
  o.ActiveSegment = newInstance(false, upload.SegmentConfig);
  o.NewObjectAttrs =
      std::make_shared<objectregistry::ObjectExtAttrs>(upload.ExtendedAttrs.value_or(objectregistry::ObjectExtAttrs{}));
  // The layers below can only undo what they stored through a list; a caller
  // that hands none still must not leave an unregistered part behind.
  if (!o.Rollbacks) o.Rollbacks = std::make_shared<cmd::Rollbacker>();
  VORERERO_TRY(
      auto tx,
      reg_.RegisterObjectPart(
          ctx, objectregistry::ObjectPartArgs{
                   .Bucket = vb, .Object = object, .UploadID = uploadID, .PartNumber = static_cast<int>(partID)}));
  // The client's upload ID takes the place of the object name, and the upstream ID identifies the
  // upload below.
  Result<cmd::PartInfo> stored = Next()->PutObjectPart(ctx, vb, uploadID, upload.UpstreamID, partID, data, o);
  if (!stored) return Unexpected(rolledBack(o.Rollbacks.get(), stored.error()));
  Result<std::string> etag = data.MD5CurrentHexString();
  if (!etag) return Unexpected(rolledBack(o.Rollbacks.get(), etag.error()));
  // Two ETags are kept for a part: the MD5 of the client's bytes, which the client must repeat on
  // completion, and the lower layer's own, which is needed to address the part there. The sizes
  // are paired likewise, as the stored size may differ from the size sent.
  tx.SetPartETag(*etag);
  const std::string checksum = uploadChecksum(data);
  tx.SetPartChecksum(checksum);
  tx.SetUpstreamPartETag(stored->ETag);
  tx.SetPartSize(data.Size());
  tx.SetUpstreamPartSize(stored->Size);
  if (Error err = tx.Commit(ctx); err) {
    return Unexpected(rolledBack(
        o.Rollbacks.get(), errors::Errorf("failed to commit \"{}\" (part {}, uploadID \"{}\") to registry: {}", object,
                                          partID, uploadID, err)));
  }
  // Must follow the commit, since until then the registry still names the earlier upload. If part
  // 3 is sent twice, first stored as k1 and then as k2, the second commit reports k1 and that key
  // is removed.
  if (const std::string& replaced = tx.ReplacedUpstreamPartETag(); !replaced.empty()) {
    removeReplacedPart(ctx, *Next(), replaced);
  }
  return cmd::PartInfo{.PartNumber = partID,
                       .LastModified = {},
                       .ETag = *etag,
                       .Size = data.Size(),
                       .ActualSize = data.Size(),
                       .Checksum = checksum};
}

// Validates the client's list against the registry, has the layer below assemble the parts, and
// then registers the object. Checks come before assembly so that a bad list changes nothing.
Result<cmd::ObjectInfo> registryMiddleware::CompleteMultipartUpload(const Context& ctx, const conf::VirtualBucket& vb,
                                                                    const std::string& object,
                                                                    const std::string& uploadID,
                                                                    const std::vector<cmd::CompletePart>& parts,
                                                                    const cmd::ObjectOptions& opts) {
  std::vector<cmd::CompletePart> sorted = parts;
  // Sorts a copy by part number. repeatedPart(), the ETag digest and the composite checksum depend
  // on this order.
  std::stable_sort(sorted.begin(), sorted.end(), cmd::CompletedParts{});
  Result<objectregistry::MultipartUploadInfo> loaded = reg_.GetVirtualMultipartUploadInfo(ctx, vb, object, uploadID);
  // A missing upload is handled apart from other errors because an earlier request may have
  // completed it already; completedBefore() gets the registry's error along with the list.
  if (!loaded && errors::Is(loaded.error(), objectregistry::ErrNoSuchMultipartUpload)) {
    return completedBefore(ctx, vb, object, uploadID, sorted, loaded.error());
  }
  VORERERO_TRY(objectregistry::MultipartUploadInfo upload, std::move(loaded));
  // A part named twice would be stored, counted and hashed twice.
  VORERERO_RETURN_IF_ERROR(repeatedPart(sorted));
  const std::map<int, objectregistry::MultipartUploadPart> registered = upload.Parts();
  std::vector<int> completed;
  std::vector<cmd::CompletePart> below;
  digest::Hasher md5(digest::Algorithm::kMD5);
  int64_t total = 0;
  for (size_t i = 0; i < sorted.size(); ++i) {
    const cmd::CompletePart& p = sorted[i];
    auto it = registered.find(static_cast<int>(p.PartNumber));
    if (it == registered.end()) {
      return Unexpected(Error(cmd::InvalidPart{.PartNumber = p.PartNumber, .ExpETag = p.ETag, .GotETag = ""}));
    }
    const objectregistry::MultipartUploadPart& r = it->second;
    // The ETag must match the registered one exactly, so a part that was uploaded again after the
    // client noted its ETag is refused.
    if (r.ETag != p.ETag) {
      return Unexpected(Error(cmd::InvalidPart{.PartNumber = p.PartNumber, .ExpETag = p.ETag, .GotETag = r.ETag}));
    }
    completed.push_back(r.PartNumber);
    // Translates the client's view into the lower layer's: the part number stays, while the ETag
    // becomes the upstream one.
    below.push_back(
        {.PartNumber = p.PartNumber, .ETag = r.UpstreamETag, .Size = r.Size, .UpstreamSize = r.UpstreamSize});
    // The digest runs over the decoded MD5 bytes, 16 for a part, not over their hex text.
    Result<std::string> raw = encoding::HexDecode(p.ETag);
    if (!raw) return Unexpected(Error(cmd::InvalidETag{}));
    (void)md5.Write(*raw);  // a digest cannot fail
    total += r.Size;
  }
  // Placed after the loop, which has shown that each listed part is registered.
  VORERERO_TRY(std::string checksum, completedChecksum(sorted, registered));
  // The completed object is new work for the background as a PUT is, and
  // the layers below store it before it is registered: refused here, the
  // upload stays as it was and nothing is assembled.
  VORERERO_RETURN_IF_ERROR(reg_.AdmitWrite(ctx));
  cmd::ObjectOptions o = opts;
  o.ActiveSegment = newInstance(true, upload.SegmentConfig);
  // The layers below drop the parts only after the registry has the object,
  // and undo the assembled object when it does not: a failed completion
  // leaves the upload as it was, to be completed again.
  o.Rollbacks = std::make_shared<cmd::Rollbacker>();
  o.AfterCommit = std::make_shared<cmd::Rollbacker>();
  // The instance has a new ID but the upload's config, and the lower layer gets the translated
  // part list.
  Result<cmd::ObjectInfo> stored = Next()->CompleteMultipartUpload(ctx, vb, uploadID, upload.UpstreamID, below, o);
  if (!stored) {
    (void)o.Rollbacks->Rollback();  // always succeeds
    return stored;
  }
  // This is the usual multipart ETag: the MD5 of the parts' MD5s, a dash and the part count. Parts
  // of 5, 5 and 1 MiB give a total of 11 MiB and an ETag of 32 hex digits followed by "-3".
  const std::string etag = fmt::format("{}-{}", encoding::HexEncode(md5.Sum()), parts.size());
  Result<objectregistry::ObjectInfo> done = reg_.CompleteMultipartUpload(
      ctx, vb, object, uploadID, total, etag, completed, *o.ActiveSegment, checksum, opts.Condition);
  // On failure the AfterCommit steps are not run, so the parts stay. The assembled object is
  // undone unless the outcome is unknown.
  if (!done) return Unexpected(rolledBack(o.Rollbacks.get(), done.error()));
  (void)o.AfterCommit->Rollback();  // runs the steps; always succeeds
  return objectInfoFromRegistry(vb, *done, false);
}

// Expects the list sorted by part number, since it compares neighbours alone. For parts 1, 2, 2 it
// stops at index 2 and reports part 2; a list of zero or one part never enters the loop and gives
// no error.
Error registryMiddleware::repeatedPart(const std::vector<cmd::CompletePart>& sorted) {
  for (size_t i = 1; i < sorted.size(); ++i) {
    const cmd::CompletePart& p = sorted[i];
    if (sorted[i - 1].PartNumber == p.PartNumber) {
      return cmd::InvalidPart{.PartNumber = p.PartNumber, .ExpETag = p.ETag, .GotETag = ""};
    }
  }
  return {};
}

Error registryMiddleware::AbortMultipartUpload(const Context& ctx, const conf::VirtualBucket& vb,
                                               const std::string& object, const std::string& uploadID,
                                               const std::vector<cmd::CompletePart>&) {
  // The registry entry goes first, so the upload can no longer be completed by the time its data
  // is dropped. If this step fails, nothing below is touched.
  objectregistry::Outcome<objectregistry::MultipartUploadInfo> removed =
      reg_.AbortMultipartUpload(ctx, vb, object, uploadID);
  if (removed.Err) return removed.Err;
  std::vector<cmd::CompletePart> parts;
  // The parts to drop come from the record the registry removed, not from the caller's list, so
  // parts the caller did not mention are included.
  for (const objectregistry::MultipartUploadPart& p : removed.Value.UploadedParts) {
    parts.push_back({.PartNumber = p.PartNumber, .ETag = p.UpstreamETag, .Size = p.Size, .UpstreamSize = 0});
  }
  return Next()->AbortMultipartUpload(ctx, vb, uploadID, removed.Value.UpstreamID, parts);
}

Result<cmd::ObjectInfo> registryMiddleware::DeleteObject(const Context& ctx, const conf::VirtualBucket& vb,
                                                         const std::string& object, const cmd::ObjectOptions& opts) {
  // Covers both an unset function and one that returns no bridge.
  std::shared_ptr<bridge::Bridge> b = bridge_ ? bridge_() : nullptr;
  if (!b) return Unexpected(errNoBridge);
  // The bucket is read again so that the delete method follows its present versioning state and
  // not the one in the caller's copy.
  VORERERO_TRY(conf::VirtualBucket current, b->GetBucket(ctx, vb.Name));
  // Without a version ID the bucket's versioning decides between removal and a marker; with one,
  // that version itself is deleted. The condition applies in both cases.
  objectregistry::Outcome<objectregistry::ObjectInfo> deleted =
      opts.VersionID.empty()
          ? reg_.DeleteVirtualObject(ctx, current, object, deleteMethod(current.Versioning), opts.Condition)
          : reg_.DeleteVirtualObjectVersion(ctx, current, object, opts.VersionID, opts.Condition);
  cmd::ObjectInfo oi;
  oi.Bucket = current.Name;
  // Deleting something that does not exist counts as success, which makes a repeated delete
  // harmless. The answer echoes the requested name and version.
  if (errors::Is(deleted.Err, objectregistry::ErrObjectNotFound)) {
    oi.Name = object;
    oi.VersionID = opts.VersionID;
    return oi;
  }
  if (deleted.Err) return Unexpected(deleted.Err);
  oi.Name = deleted.Value.Key;
  oi.VersionID = deleted.Value.VersionID;
  // Tells the caller whether the outcome was a delete marker, in which case the version ID above
  // comes from the same registry record.
  oi.IsDeleteMarker = deleted.Value.DeleteMarker;
  return oi;
}

Result<cmd::PartInfo> registryMiddleware::CopyObjectPart(
    const Context& ctx, const conf::VirtualBucket& srcVB, const std::string& srcObject,
    const conf::VirtualBucket& destVB, const std::string& destObject, const std::string& uploadID, int64_t partID,
    int64_t startOffset, int64_t length, const cmd::ObjectInfo& srcInfo, const cmd::ObjectOptions& srcOpts,
    const cmd::ObjectOptions& destOpts) {
  VORERERO_TRY(objectregistry::MultipartUploadInfo upload,
               reg_.GetVirtualMultipartUploadInfo(ctx, destVB, destObject, uploadID));
  // Resolves the requested source version to its registry record, whose ID is the name the source
  // has below.
  VORERERO_TRY(objectregistry::ObjectInfo source, lookup(ctx, srcVB, srcObject, srcOpts.VersionID));
  cmd::ObjectOptions so = srcOpts;
  // Hands the resolved record down with the source options, so it travels with the call.
  so.RegistryObjectInfo = std::make_shared<objectregistry::ObjectInfo>(source);
  cmd::ObjectOptions d = destOpts;
  d.NewObjectAttrs =
      std::make_shared<objectregistry::ObjectExtAttrs>(upload.ExtendedAttrs.value_or(objectregistry::ObjectExtAttrs{}));
  // As in PutObjectPart, the destination takes its config from the upload, not from the source
  // object.
  d.ActiveSegment = newInstance(false, upload.SegmentConfig);
  return Next()->CopyObjectPart(ctx, srcVB, source.ID, destVB, uploadID, upload.UpstreamID, partID, startOffset, length,
                                srcInfo, so, d);
}

}  // namespace vorerero::middleware
