#include <set>

#include "cmd/api_headers.h"
#include "cmd/crypto/sse.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/object_decryption.h"
#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "pkg/middleware/cache_region.h"
#include "pkg/middleware/registry_middleware.h"
#include "pkg/objectregistry/errors.h"

namespace vorerero::middleware {

namespace {

using objectregistry::SegmentInstance;

cmd::Time timeOf(int64_t ns) {
  return cmd::Time(std::chrono::duration_cast<cmd::Time::duration>(std::chrono::nanoseconds(ns)));
}

std::string metadataValue(const objectregistry::Metadata& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? "" : it->second;
}

// A listing entry: bucket, key, time, size and ETag only.
cmd::ObjectInfo entry(const conf::VirtualBucket& vb, const objectregistry::ObjectInfo& o) {
  cmd::ObjectInfo oi;
  oi.Bucket = vb.Name;
  oi.Name = o.Key;
  oi.ModTime = timeOf(o.ModTime);
  oi.Size = o.Size;
  oi.ETag = o.ETag;
  return oi;
}

// One read attempt's outcome: the reader, or the error and the instance
// it failed on (none when no instance was tried).
struct attempt {
  Result<std::unique_ptr<cmd::GetObjectReader>> reader;
  std::shared_ptr<SegmentInstance> failed;
};

// The instance to read: the last one met in a cache region, else the last
// one met elsewhere; none without shards or excluded.
std::shared_ptr<SegmentInstance> chooseInstance(const objectregistry::ObjectInfo& o,
                                                const std::set<std::string>& excluded) {
  std::shared_ptr<SegmentInstance> cached, other;
  for (const objectregistry::ObjectSegment& link : o.ObjectSegments) {
    if (!link.Segment) continue;
    for (const SegmentInstance& instance : link.Segment->Instances) {
      if (instance.Shards.empty() || excluded.contains(instance.ID)) continue;
      auto copy = std::make_shared<SegmentInstance>(instance);
      if (instance.VirtualRegion && isCacheRegion(*instance.VirtualRegion)) {
        cached = std::move(copy);
      } else {
        other = std::move(copy);
      }
    }
  }
  return cached ? cached : other;
}

// The range was checked against the version's record before the copy was
// read: a copy that cannot satisfy it is shorter than its record, a broken
// copy (the client's range was fine).
Error brokenCopyIfRangeRefused(Error err, const cmd::HTTPRangeSpec* rs) {
  if (rs == nullptr) return err;
  if (errors::As<cmd::InvalidRange>(err) == nullptr && err != cmd::errInvalidRange) return err;
  return cmd::errStoredObjectShort;
}

}  // namespace

cmd::ObjectInfo objectInfoFromRegistry(const conf::VirtualBucket& vb, const objectregistry::ObjectInfo& o,
                                       bool withTree) {
  cmd::ObjectInfo oi = entry(vb, o);
  oi.ContentType = metadataValue(o.Metadata, "content-type");
  oi.ContentEncoding = metadataValue(o.Metadata, "content-encoding");
  oi.UserDefined = cmd::Metadata(o.Metadata.begin(), o.Metadata.end());
  oi.VersionID = o.VersionID;
  oi.Checksum = o.Checksum;
  // The registry keeps the ETag as stored, sealed for SSE-C; clients (and a
  // copy's conditions) are shown the ETag a read of the store shows.
  if (crypto::IsSSEC(oi.UserDefined)) oi.ETag = cmd::getDecryptedETag({}, oi, false).value_or(oi.ETag);
  if (!withTree) return oi;
  oi.Expiry = o.Expiry;
  for (const objectregistry::ObjectSegment& link : o.ObjectSegments) {
    oi.ObjectSegments.push_back(std::make_shared<objectregistry::ObjectSegment>(link));
  }
  if (o.ExtendedAttrs) oi.ExtendedAttrs = std::make_shared<objectregistry::ObjectExtAttrs>(*o.ExtendedAttrs);
  // Read results tell a delete marker from an object of size 0.
  oi.IsDeleteMarker = o.DeleteMarker;
  return oi;
}

Result<objectregistry::ObjectInfo> registryMiddleware::lookup(const Context& ctx, const conf::VirtualBucket& vb,
                                                              const std::string& object,
                                                              const std::string& versionID) const {
  if (!versionID.empty()) return reg_.GetVirtualObjectVersion(ctx, vb, object, versionID);
  return reg_.GetVirtualObject(ctx, vb, object);
}

Result<cmd::ObjectInfo> registryMiddleware::GetObjectInfo(const Context& ctx, const conf::VirtualBucket& vb,
                                                          const std::string& object, const cmd::ObjectOptions& opts) {
  VORERERO_TRY(objectregistry::ObjectInfo o, lookup(ctx, vb, object, opts.VersionID));
  return objectInfoFromRegistry(vb, o, true);
}

Result<std::unique_ptr<cmd::GetObjectReader>> registryMiddleware::GetObjectNInfo(
    const Context& ctx, const conf::VirtualBucket& vb, const std::string& object, const cmd::HTTPRangeSpec* rs,
    const cmd::Header& h, cmd::LockType lockType, const cmd::ObjectOptions& opts) {
  cmd::ObjectOptions o = opts;
  std::set<std::string> excluded;
  Error first;
  auto once = [&]() -> attempt {
    Result<objectregistry::ObjectInfo> version = lookup(ctx, vb, object, o.VersionID);
    if (!version) return {Unexpected(version.error()), nullptr};
    if (version->DeleteMarker) {
      return {cmd::NewGetObjectReaderFromReader(std::make_shared<io::StringReader>(""),
                                                objectInfoFromRegistry(vb, *version, true), nullptr, {}),
              nullptr};
    }
    cmd::ObjectInfo info = objectInfoFromRegistry(vb, *version, true);
    // The object's length as a read shows it (an encrypted object's
    // plaintext); a size the record cannot give fails the reply's headers.
    const Result<int64_t> readSize = cmd::objectReadSize(info);
    // A range the version cannot satisfy is refused before any copy is
    // read: below, it would read short and fail as a broken copy.
    if (rs) {
      if (Result<int64_t> length = rs->GetLength(readSize.value_or(version->Size)); !length) {
        return {Unexpected(length.error()), nullptr};
      }
    }
    if (o.CheckCopyPrecondFn && o.CheckCopyPrecondFn(info, "")) return {Unexpected(cmd::PreConditionFailed{}), nullptr};
    cmd::ObjectOptions a = o;
    a.CheckCopyPrecondFn = nullptr;
    a.RegistryObjectInfo = std::make_shared<objectregistry::ObjectInfo>(*version);
    if (!a.ActiveSegment) {
      a.ActiveSegment = chooseInstance(*version, excluded);
      if (!a.ActiveSegment) {
        return {Unexpected(errors::Errorf("object {} has no associated data", version->ID)), nullptr};
      }
    }
    Result<std::unique_ptr<cmd::GetObjectReader>> reader =
        Next()->GetObjectNInfo(ctx, vb, version->ID, rs, h, lockType, a);
    if (!reader) return {Unexpected(brokenCopyIfRangeRefused(reader.error(), rs)), a.ActiveSegment};
    // The record is the object's length, and a reply declares it: a copy
    // that ends sooner (a region file cut short) fails the read rather than
    // ending it early, so it is never sent as the whole object.
    if (readSize) {
      if (Result<int64_t> length = cmd::GetLength(rs, *readSize); length) (*reader)->DeliverExactly(*length);
    }
    (*reader)->ObjInfo = std::move(info);
    return {std::move(reader), nullptr};
  };
  for (;;) {
    attempt got = once();
    if (got.reader) return std::move(got.reader);
    // Failed on the version now looked up, the condition is the answer,
    // whatever an earlier version's read failed with.
    if (errors::As<cmd::PreConditionFailed>(got.reader.error()) != nullptr) return std::move(got.reader);
    if (!first) first = got.reader.error();
    // A handed-in instance cannot be steered away from: one attempt.
    if (!got.failed || opts.ActiveSegment) return Unexpected(first);
    excluded.insert(got.failed->ID);
    if (got.failed->VirtualRegion && isCacheRegion(*got.failed->VirtualRegion)) o.NoReadCache = true;
  }
}

Result<cmd::ListObjectsInfo> registryMiddleware::ListObjects(const Context& ctx, const conf::VirtualBucket& vb,
                                                             const std::string& prefix, const std::string& marker,
                                                             const std::string& delimiter, int64_t maxKeys) {
  VORERERO_TRY(objectregistry::ListObjectsResult page,
               reg_.ListBucketObjects(ctx, vb, prefix, marker, delimiter, static_cast<int>(maxKeys)));
  cmd::ListObjectsInfo out;
  out.IsTruncated = page.IsTruncated;
  for (const objectregistry::ObjectInfo& o : page.Objects) out.Objects.push_back(entry(vb, o));
  out.Prefixes = std::move(page.Prefixes);
  if (!delimiter.empty()) out.NextMarker = page.NextMarker;
  return out;
}

Result<cmd::ListObjectsV2Info> registryMiddleware::ListObjectsV2(const Context& ctx, const conf::VirtualBucket& vb,
                                                                 const std::string& prefix,
                                                                 const std::string& continuationToken,
                                                                 const std::string& delimiter, int64_t maxKeys, bool,
                                                                 const std::string& startAfter) {
  const std::string& marker = continuationToken.empty() ? startAfter : continuationToken;
  VORERERO_TRY(objectregistry::ListObjectsResult page,
               reg_.ListBucketObjects(ctx, vb, prefix, marker, delimiter, static_cast<int>(maxKeys)));
  cmd::ListObjectsV2Info out;
  out.IsTruncated = page.IsTruncated;
  out.ContinuationToken = continuationToken;
  out.NextContinuationToken = page.NextMarker;
  for (const objectregistry::ObjectInfo& o : page.Objects) {
    cmd::ObjectInfo oi = entry(vb, o);
    oi.StorageClass = o.StorageClass.empty() ? "STANDARD" : o.StorageClass;
    out.Objects.push_back(std::move(oi));
  }
  out.Prefixes = std::move(page.Prefixes);
  return out;
}

Result<cmd::ListObjectVersionsInfo> registryMiddleware::ListObjectVersions(
    const Context& ctx, const conf::VirtualBucket& vb, const std::string& prefix, const std::string& marker,
    const std::string& versionMarker, const std::string& delimiter, int64_t maxKeys) {
  VORERERO_TRY(
      objectregistry::ListObjectVersionsResult page,
      reg_.ListBucketObjectVersions(ctx, vb, prefix, marker, versionMarker, delimiter, static_cast<int>(maxKeys)));
  cmd::ListObjectVersionsInfo out;
  out.IsTruncated = page.IsTruncated;
  for (const objectregistry::ObjectInfo& o : page.Objects) {
    cmd::ObjectInfo oi = entry(vb, o);
    oi.VersionID = o.VersionID;
    oi.IsLatest = o.Latest;
    oi.IsDeleteMarker = o.DeleteMarker;
    out.Objects.push_back(std::move(oi));
  }
  out.Prefixes = std::move(page.Prefixes);
  if (page.IsTruncated) {
    out.NextKeyMarker = page.NextMarker;
    out.NextVersionIDMarker = page.NextVersionIDMarker;
  }
  return out;
}

Result<cmd::ListMultipartsInfo> registryMiddleware::ListMultipartUploads(
    const Context& ctx, const conf::VirtualBucket& vb, const std::string& prefix, const std::string& keyMarker,
    const std::string& uploadIDMarker, const std::string& delimiter, int64_t maxUploads) {
  VORERERO_TRY(
      objectregistry::ListMultipartUploadsResult page,
      reg_.ListMultipartUploads(ctx, vb, prefix, keyMarker, uploadIDMarker, delimiter, static_cast<int>(maxUploads)));
  cmd::ListMultipartsInfo out;
  out.KeyMarker = keyMarker;
  out.UploadIDMarker = uploadIDMarker;
  out.NextKeyMarker = page.NextMarker;
  out.NextUploadIDMarker = page.NextUploadIDMarker;
  out.MaxUploads = maxUploads;
  out.IsTruncated = page.IsTruncated;
  for (const objectregistry::MultipartUploadInfo& u : page.Uploads) {
    out.Uploads.push_back({.Object = u.Key, .UploadID = u.UploadID, .Initiated = u.Initiated, .StorageClass = ""});
  }
  out.Prefix = prefix;
  out.Delimiter = delimiter;
  out.CommonPrefixes = std::move(page.Prefixes);
  return out;
}

Result<cmd::ListPartsInfo> registryMiddleware::ListObjectParts(const Context& ctx, const conf::VirtualBucket& vb,
                                                               const std::string& object, const std::string& uploadID,
                                                               int64_t partNumberMarker, int64_t maxParts,
                                                               const cmd::ObjectOptions&) {
  VORERERO_TRY(objectregistry::MultipartUploadInfo upload,
               reg_.GetVirtualMultipartUploadInfo(ctx, vb, object, uploadID));
  cmd::ListPartsInfo out;
  out.Bucket = vb.Name;
  out.Object = object;
  out.UploadID = uploadID;
  out.PartNumberMarker = partNumberMarker;
  out.MaxParts = maxParts;
  const auto& parts = upload.UploadedParts;
  for (size_t i = 0; i < parts.size(); ++i) {
    const objectregistry::MultipartUploadPart& p = parts[i];
    if (p.PartNumber > partNumberMarker) {
      out.Parts.push_back({.PartNumber = p.PartNumber,
                           .LastModified = p.ModTime,
                           .ETag = p.ETag,
                           .Size = p.Size,
                           .ActualSize = p.Size,
                           .Checksum = p.Checksum});
    }
    if (static_cast<int64_t>(out.Parts.size()) == maxParts) {
      if (i + 1 < parts.size()) {
        out.IsTruncated = true;
        out.NextPartNumberMarker = p.PartNumber;
      }
      break;
    }
  }
  return out;
}

Result<cmd::ObjectInfo> registryMiddleware::completedBefore(const Context& ctx, const conf::VirtualBucket& vb,
                                                            const std::string& object, const std::string& uploadID,
                                                            const std::vector<cmd::CompletePart>& parts,
                                                            const Error& notFound) const {
  // parts: in part order.
  Result<objectregistry::ObjectInfo> latest = reg_.GetVirtualObject(ctx, vb, object);
  if (!latest) {
    if (errors::Is(latest.error(), objectregistry::ErrObjectNotFound)) return Unexpected(notFound);
    return Unexpected(latest.error());
  }
  // The completed version's id is the upload's; its ETag is the digest of
  // the parts' ETags in order, so the same list gives the same ETag.
  if (latest->ID != uploadID || latest->DeleteMarker) return Unexpected(notFound);
  VORERERO_RETURN_IF_ERROR(repeatedPart(parts));
  if (latest->Parts.size() != parts.size()) return Unexpected(notFound);
  digest::Hasher md5(digest::Algorithm::kMD5);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].PartNumber != latest->Parts[i].Number) return Unexpected(notFound);
    Result<std::string> raw = encoding::HexDecode(parts[i].ETag);
    if (!raw) return Unexpected(notFound);
    (void)md5.Write(*raw);  // a digest cannot fail
  }
  if (latest->ETag != fmt::format("{}-{}", encoding::HexEncode(md5.Sum()), parts.size())) {
    return Unexpected(notFound);
  }
  return objectInfoFromRegistry(vb, *latest, false);
}

}  // namespace vorerero::middleware
