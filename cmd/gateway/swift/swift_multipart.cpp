// Multipart uploads as dynamic large objects: a pending marker
// ".pending/<id>" in the segments container records the upload (its key as
// content, its metadata as headers); each part is the segment
// "<id>/<part - 1, eight digits>"; completion writes the manifest over the
// parts the client named.
//
// A completion or abort first closes the upload with the object
// ".closing/<id>", created only where none exists: one of them wins, and a
// part refused once it exists. The closer then waits for the part writes
// this process began before, so the segments it lists are the ones that
// stay. A part write another process began before the close is not
// waited for: completion checks after writing the manifest that the
// segments are the ones it named (docs/ARCHITECTURE.md, "Cloud gateways").
// The marker carries its time and closer, so a dead closer's is taken
// over once stale (kClosingStale).
#include <algorithm>
#include <charconv>
#include <chrono>
#include <tuple>

#include "cmd/errors/object_api_errors.h"
#include "cmd/gateway/swift/metadata.h"
#include "cmd/gateway/swift/object_errors.h"
#include "cmd/gateway/swift/swift_client_errors.h"
#include "cmd/gateway/swift/swift_gateway.h"
#include "cmd/gateway/swift/upload_writers.h"
#include "cmd/logger/logger.h"
#include "cmd/put_obj_reader.h"

namespace vorerero::cmd::swift {

namespace {

std::string pendingMarker(const std::string& uploadID) { return std::string(kPendingPrefix) + uploadID; }
std::string closingMarker(const std::string& uploadID) { return std::string(kClosingPrefix) + uploadID; }
std::string writersKey(const std::string& segments, const std::string& uploadID) { return segments + "/" + uploadID; }

bool isStatus(const Error& err, int status) {
  const auto* se = errors::As<swiftStatusError>(err);
  return se != nullptr && se->StatusCode == status;
}

// The part number a segment name holds ("<id>/00000011" is part 12); 0 for
// a name that is not a segment.
int64_t partNumberOf(const std::string& name) {
  const auto slash = name.rfind('/');
  const std::string_view digits = slash == std::string::npos ? name : std::string_view(name).substr(slash + 1);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || p != digits.data() + digits.size()) return 0;
  return n + 1;
}

int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Closing marker puts tried by one completion or abort; only a stale
// marker dropped in between brings another.
constexpr int kCloseAttempts = 3;

// The client's ETag without its quotes.
std::string canonicalETag(std::string etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return etag;
}

}  // namespace

Result<std::string> swiftGateway::NewMultipartUpload(const Context& ctx, const std::string& bucket,
                                                     const std::string& object, const ObjectOptions& opts) {
  const std::string uploadID = generateUploadID();
  const std::string segments = segmentsContainer(bucket);
  if (Error err = connection_->ContainerCreate(ctx, segments, {}); err) {
    return Unexpected(swiftToObjectError(err, bucket, object));
  }
  std::string contentType;
  if (auto it = opts.UserDefined.find("Content-Type"); it != opts.UserDefined.end()) contentType = it->second;
  io::StringReader key(object);
  auto put = connection_->ObjectPut(ctx, segments, pendingMarker(uploadID), &key, static_cast<int64_t>(object.size()),
                                    false, "", contentType, s3ToSwiftMeta(opts.UserDefined));
  if (!put) return Unexpected(swiftToObjectError(put.error(), bucket, object));
  return uploadID;
}

Result<std::pair<ObjectRecord, Headers>> swiftGateway::getMultipartUploadInfo(const Context& ctx,
                                                                              const std::string& bucket,
                                                                              const std::string& uploadID) const {
  auto head = connection_->Object(ctx, segmentsContainer(bucket), pendingMarker(uploadID));
  if (head) return head;
  if (errors::Is(head.error(), ErrObjectNotFound) || errors::Is(head.error(), ErrContainerNotFound)) {
    return Unexpected(Error(InvalidUploadID{.UploadID = uploadID}));
  }
  return Unexpected(swiftToObjectError(head.error(), bucket, uploadID));
}

Error swiftGateway::checkOpen(const Context& ctx, const std::string& bucket, const std::string& uploadID) const {
  auto closing = connection_->Object(ctx, segmentsContainer(bucket), closingMarker(uploadID));
  // Without a segments container the pending marker check answers.
  if (!closing &&
      (errors::Is(closing.error(), ErrObjectNotFound) || errors::Is(closing.error(), ErrContainerNotFound))) {
    return {};
  }
  if (!closing) return swiftToObjectError(closing.error(), bucket, uploadID);
  return InvalidUploadID{.UploadID = uploadID};
}

Result<swiftGateway::closedUpload> swiftGateway::closeUpload(const Context& ctx, const std::string& bucket,
                                                             const std::string& uploadID) const {
  const std::string segments = segmentsContainer(bucket);
  const std::string closer = generateUploadID();
  for (int attempt = 1;; ++attempt) {
    // The marker's time and the hold's start, both before the PUT.
    const auto markedAt = Context::Clock::now();
    const int64_t now = unixSeconds(std::chrono::system_clock::now());
    const int64_t deleteAt = now + kClosingStale.count();
    io::StringReader none("");
    // If-None-Match: the object servers create it only where none exists.
    auto put = connection_->ObjectPut(ctx, segments, closingMarker(uploadID), &none, 0, false, "", "text/plain",
                                      {{"If-None-Match", "*"},
                                       {"X-Delete-At", std::to_string(deleteAt)},
                                       {std::string(kClosedAtHeader), std::to_string(now)},
                                       {std::string(kCloserHeader), closer}});
    if (put) {
      closedUpload closed(this, bucket, uploadID, deleteAt, ctx, markedAt);
      // The pending marker only now: a closer that ended before this close
      // deleted it before its closing marker, so a finished upload is never
      // closed (and aborted or completed) a second time.
      VORERERO_TRY(closed.marker, getMultipartUploadInfo(closed.ctx(), bucket, uploadID));
      VORERERO_RETURN_IF_ERROR(UploadWriters::Process().WaitIdle(closed.ctx(), writersKey(segments, uploadID)));
      return closed;
    }
    // There is no upload.
    if (errors::Is(put.error(), ErrContainerNotFound) || errors::Is(put.error(), ErrObjectNotFound)) {
      return Unexpected(Error(InvalidUploadID{.UploadID = uploadID}));
    }
    if (!isStatus(put.error(), 412)) return Unexpected(swiftToObjectError(put.error(), bucket, uploadID));
    // Another closer holds the upload, alive or dead.
    if (attempt == kCloseAttempts) return Unexpected(Error(InvalidUploadID{.UploadID = uploadID}));
    VORERERO_TRY(bool dropped, dropStaleClosingMarker(ctx, bucket, uploadID));
    if (!dropped) return Unexpected(Error(InvalidUploadID{.UploadID = uploadID}));
  }
}

Result<bool> swiftGateway::dropStaleClosingMarker(const Context& ctx, const std::string& bucket,
                                                  const std::string& uploadID) const {
  const std::string segments = segmentsContainer(bucket);
  auto head = connection_->Object(ctx, segments, closingMarker(uploadID));
  if (!head && errors::Is(head.error(), ErrObjectNotFound)) return true;  // ended meanwhile
  if (!head) return Unexpected(swiftToObjectError(head.error(), bucket, uploadID));
  const Headers& h = head->second;
  // A marker without its time (an older gateway's) is as old as Swift says.
  int64_t closedAt = unixSeconds(head->first.LastModified);
  if (auto it = h.find(std::string(kClosedAtHeader)); it != h.end()) {
    const std::string& text = it->second;
    if (std::from_chars(text.data(), text.data() + text.size(), closedAt).ec != std::errc()) return false;
  }
  if (unixSeconds(std::chrono::system_clock::now()) - closedAt <= kClosingStale.count()) return false;
  auto deleteAt = h.find("X-Delete-At");
  if (deleteAt == h.end()) return false;  // not a marker a closer made
  // Only that marker: another closer that took it over first has made its
  // own, with another X-Delete-At, which this delete leaves (412).
  Error err =
      connection_->ObjectDeleteIf(ctx, segments, closingMarker(uploadID), {{"X-If-Delete-At", deleteAt->second}});
  if (err && !errors::Is(err, ErrObjectNotFound) && !isStatus(err, 412) && !isStatus(err, 409)) {
    return Unexpected(swiftToObjectError(err, bucket, uploadID));
  }
  auto closer = h.find(std::string(kCloserHeader));
  logger::Info("swift: a stale closing marker of an upload taken over",
               {{"uploadID", uploadID}, {"closer", closer == h.end() ? std::string() : closer->second}});
  return true;
}

swiftGateway::closedUpload::~closedUpload() {
  if (gateway == nullptr) return;
  held.second();
  // Reopens an upload whose completion failed, or ends a finished one's
  // closing marker. The request may have ended: the marker still goes, if
  // it is still this closer's.
  auto [bg, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
  Error err = gateway->connection_->ObjectDeleteIf(bg, segmentsContainer(bucket), closingMarker(uploadID),
                                                   {{"X-If-Delete-At", std::to_string(deleteAt)}});
  if (err && !errors::Is(err, ErrObjectNotFound) && !isStatus(err, 412) && !isStatus(err, 409)) {
    logger::LogIf(bg, err);
  }
  cancel();
}

Result<PartInfo> swiftGateway::PutObjectPart(const Context& ctx, const std::string& bucket,
                                             const std::string& /*object*/, const std::string& uploadID, int64_t partID,
                                             PutObjReader& data, const ObjectOptions& opts) {
  if (partID < 1 || partID > kMaxPartNumber) return Unexpected(Error(InvalidPart{.PartNumber = partID}));
  // A part of an upload without its marker (never begun, aborted or already
  // completed) is refused and touches nothing: after completion the
  // segments are the object's content.
  const std::string segments = segmentsContainer(bucket);
  // Counted before the checks: a closer that finds no closing marker here
  // waits for this write.
  auto writing = UploadWriters::Process().Enter(writersKey(segments, uploadID));
  // The closing marker first: a completion deletes the pending marker
  // before its closing marker, so a pending marker seen after no closing
  // marker means no completion ended in between.
  VORERERO_RETURN_IF_ERROR(checkOpen(ctx, bucket, uploadID));
  VORERERO_TRY(auto marker, getMultipartUploadInfo(ctx, bucket, uploadID));
  (void)marker;
  const std::string segment = partSegmentName(uploadID, partID);
  VORERERO_TRY(ObjectInfo oi, PutObject(ctx, segments, segment, data, opts));
  return PartInfo{
      .PartNumber = partID, .LastModified = oi.ModTime, .ETag = oi.ETag, .Size = oi.Size, .ActualSize = oi.Size};
}

Result<ListPartsInfo> swiftGateway::ListObjectParts(const Context& ctx, const std::string& bucket,
                                                    const std::string& object, const std::string& uploadID,
                                                    int64_t partNumberMarker, int64_t maxParts, const ObjectOptions&) {
  ListPartsInfo out;
  out.Bucket = bucket;
  out.Object = object;
  out.UploadID = uploadID;
  out.MaxParts = maxParts;
  out.PartNumberMarker = partNumberMarker;
  VORERERO_TRY(auto marker, getMultipartUploadInfo(ctx, bucket, uploadID));
  (void)marker;
  if (maxParts <= 0) return out;
  ListOpts opts{.Limit = maxParts + 1, .Marker = {}, .Prefix = uploadID + "/", .Delimiter = '/'};
  if (partNumberMarker > 0) opts.Marker = partSegmentName(uploadID, partNumberMarker);
  auto segments = connection_->ObjectsAll(ctx, segmentsContainer(bucket), opts);
  if (!segments) return Unexpected(swiftToObjectError(segments.error(), bucket, object));
  for (const auto& s : *segments) {
    if (static_cast<int64_t>(out.Parts.size()) == maxParts) {
      out.IsTruncated = true;
      out.NextPartNumberMarker = out.Parts.back().PartNumber;
      break;
    }
    out.Parts.push_back(PartInfo{.PartNumber = partNumberOf(s.Name),
                                 .LastModified = s.LastModified,
                                 .ETag = s.Hash,
                                 .Size = s.Bytes,
                                 .ActualSize = s.Bytes});
  }
  return out;
}

Result<ListMultipartsInfo> swiftGateway::ListMultipartUploads(const Context& ctx, const std::string& bucket,
                                                              const std::string& prefix, const std::string& keyMarker,
                                                              const std::string& uploadIDMarker,
                                                              const std::string& delimiter, int64_t maxUploads) {
  ListMultipartsInfo out;
  out.Prefix = prefix;
  out.Delimiter = delimiter;
  out.KeyMarker = keyMarker;
  out.UploadIDMarker = uploadIDMarker;
  out.MaxUploads = maxUploads;
  const std::string segments = segmentsContainer(bucket);
  auto markers =
      connection_->ObjectsAll(ctx, segments, {.Limit = 0, .Marker = {}, .Prefix = std::string(kPendingPrefix)});
  if (!markers) {
    // No segments container: no upload was ever begun.
    if (errors::Is(markers.error(), ErrContainerNotFound)) return out;
    return Unexpected(swiftToObjectError(markers.error(), bucket));
  }
  // The markers are named by upload id: the keys they hold decide. Past
  // the key marker come its own key's uploads after the upload-id marker.
  for (const auto& m : *markers) {
    auto key = connection_->ObjectGetString(ctx, segments, m.Name);
    if (!key) {
      if (errors::Is(key.error(), ErrObjectNotFound)) continue;  // completed or aborted meanwhile
      return Unexpected(swiftToObjectError(key.error(), bucket));
    }
    const std::string id = m.Name.substr(kPendingPrefix.size());
    if (!key->starts_with(prefix) || *key < keyMarker) continue;
    if (!keyMarker.empty() && *key == keyMarker && (uploadIDMarker.empty() || id <= uploadIDMarker)) continue;
    out.Uploads.push_back(
        MultipartInfo{.Object = *key, .UploadID = id, .Initiated = m.LastModified, .StorageClass = {}});
  }
  std::sort(out.Uploads.begin(), out.Uploads.end(), [](const MultipartInfo& a, const MultipartInfo& b) {
    return std::tie(a.Object, a.UploadID) < std::tie(b.Object, b.UploadID);
  });
  if (maxUploads >= 0 && static_cast<int64_t>(out.Uploads.size()) > maxUploads) {
    out.Uploads.resize(static_cast<size_t>(maxUploads));
    out.IsTruncated = true;
    if (!out.Uploads.empty()) {
      out.NextKeyMarker = out.Uploads.back().Object;
      out.NextUploadIDMarker = out.Uploads.back().UploadID;
    }
  }
  return out;
}

Error swiftGateway::cleanupMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                                           const std::string& uploadID) const {
  const std::string segments = segmentsContainer(bucket);
  auto names = connection_->ObjectNamesAll(ctx, segments, {.Limit = 0, .Marker = {}, .Prefix = uploadID + "/"});
  if (!names) return swiftToObjectError(names.error(), bucket, object);
  for (const auto& name : *names) logger::LogIf(ctx, connection_->ObjectDelete(ctx, segments, name));
  return {};
}

Error swiftGateway::AbortMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                                         const std::string& uploadID, const std::vector<CompletePart>&) {
  VORERERO_TRY(closedUpload closed, closeUpload(ctx, bucket, uploadID));
  (void)connection_->ObjectDelete(closed.ctx(), segmentsContainer(bucket), pendingMarker(uploadID));
  return cleanupMultipartUpload(closed.ctx(), bucket, object, uploadID);
}

Error swiftGateway::checkAssembled(const Context& ctx, const std::string& bucket, const std::string& object,
                                   const std::string& uploadID, const std::vector<ObjectRecord>& chosen) const {
  const std::string segments = segmentsContainer(bucket);
  auto listed =
      connection_->ObjectsAll(ctx, segments, {.Limit = 0, .Marker = {}, .Prefix = uploadID + "/", .Delimiter = '/'});
  if (!listed) return swiftToObjectError(listed.error(), bucket, object);
  size_t at = 0;
  for (const auto& s : *listed) {
    if (at < chosen.size() && s.Name == chosen[at].Name) {
      const ObjectRecord& want = chosen[at++];
      if (s.Hash != want.Hash || s.Bytes != want.Bytes) {
        return InvalidPart{.PartNumber = partNumberOf(s.Name), .ExpETag = s.Hash, .GotETag = want.Hash};
      }
      continue;
    }
    // A part that another process wrote since the listing: the manifest
    // would serve it, and nobody named it.
    if (Error err = connection_->ObjectDelete(ctx, segments, s.Name); err && !errors::Is(err, ErrObjectNotFound)) {
      return swiftToObjectError(err, bucket, object);
    }
  }
  if (at < chosen.size()) return InvalidPart{.PartNumber = partNumberOf(chosen[at].Name)};
  return {};
}

Result<ObjectInfo> swiftGateway::CompleteMultipartUpload(const Context& reqCtx, const std::string& bucket,
                                                         const std::string& object, const std::string& uploadID,
                                                         const std::vector<CompletePart>& parts, const ObjectOptions&) {
  VORERERO_TRY(closedUpload closed, closeUpload(reqCtx, bucket, uploadID));
  const Context& ctx = closed.ctx();
  if (parts.empty()) return Unexpected(Error(InvalidPart{}));
  const auto& marker = closed.marker;
  const std::string segments = segmentsContainer(bucket);
  auto listed =
      connection_->ObjectsAll(ctx, segments, {.Limit = 0, .Marker = {}, .Prefix = uploadID + "/", .Delimiter = '/'});
  if (!listed) return Unexpected(swiftToObjectError(listed.error(), bucket, object));
  std::map<int64_t, const ObjectRecord*> byNumber;
  for (const auto& s : *listed) byNumber[partNumberOf(s.Name)] = &s;
  // The client's list decides: each part exists with its ETag, ascending.
  std::vector<ObjectRecord> chosen;
  chosen.reserve(parts.size());
  int64_t size = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const CompletePart& p = parts[i];
    if (i > 0 && p.PartNumber <= parts[i - 1].PartNumber)
      return Unexpected(Error(InvalidPart{.PartNumber = p.PartNumber}));
    auto it = byNumber.find(p.PartNumber);
    if (it == byNumber.end() || canonicalETag(p.ETag) != it->second->Hash) {
      return Unexpected(Error(InvalidPart{.PartNumber = p.PartNumber,
                                          .ExpETag = it == byNumber.end() ? "" : it->second->Hash,
                                          .GotETag = canonicalETag(p.ETag)}));
    }
    if (i + 1 < parts.size() && it->second->Bytes < kMinPartSize) {
      return Unexpected(
          Error(PartTooSmall{.PartSize = it->second->Bytes, .PartNumber = p.PartNumber, .PartETag = it->second->Hash}));
    }
    size += it->second->Bytes;
    chosen.push_back(*it->second);
  }
  // The manifest serves everything under the prefix: parts left out go.
  for (const auto& [number, s] : byNumber) {
    const bool named =
        std::any_of(parts.begin(), parts.end(), [&](const CompletePart& p) { return p.PartNumber == number; });
    if (named) continue;
    if (Error err = connection_->ObjectDelete(ctx, segments, s->Name); err && !errors::Is(err, ErrObjectNotFound)) {
      return Unexpected(swiftToObjectError(err, bucket, object));
    }
  }
  const std::string etag = largeObjectPartListToS3Etag(chosen);
  Headers h = marker.second;
  for (const char* drop : {"Etag", "Content-Length", "Last-Modified", "X-Timestamp", "X-Trans-Id",
                           "X-Openstack-Request-Id", "Date", "Accept-Ranges"}) {
    h.erase(drop);
  }
  h["X-Object-Manifest"] = segments + "/" + uploadID + "/";
  // A part write another gateway process began before the close may have
  // landed since the listing (nothing in Swift closes it): the manifest
  // must serve the parts named, as they were named. One that replaced a
  // named part's bytes fails the completion before the manifest replaces
  // what the key holds; the upload stays pending, to be completed again.
  if (Error err = checkAssembled(ctx, bucket, object, uploadID, chosen)) return Unexpected(err);
  std::string former;
  if (auto m = getObjectLOManifest(ctx, bucket, object)) former = m->first;
  auto put = connection_->ObjectPut(ctx, bucket, object, nullptr, 0, false, "", "", h);
  if (!put) return Unexpected(swiftToObjectError(put.error(), bucket, object));
  // Looked at again for a write that landed meanwhile. The manifest stays
  // whatever this finds: the key's former object is replaced already, and
  // deleting the manifest would lose the key's data too. A named part
  // rewritten fails the completion (the upload stays pending, and a
  // completion naming the new part mends the object); a look that could
  // not be made leaves a manifest the first look vouched for.
  if (Error err = checkAssembled(ctx, bucket, object, uploadID, chosen)) {
    logger::LogIf(ctx, err);
    if (errors::As<InvalidPart>(err)) return Unexpected(err);
  }
  if (Error err = connection_->ObjectDelete(ctx, segments, pendingMarker(uploadID)); err) {
    return Unexpected(swiftToObjectError(err, bucket, object));
  }
  if (!former.empty() && former != h["X-Object-Manifest"]) {
    if (auto split = objectManifestToBucketAndPrefix(former)) {
      logger::LogIf(ctx, emptySubdir(ctx, split->first, split->second));
    }
  }
  ObjectInfo oi;
  oi.Bucket = bucket;
  oi.Name = object;
  oi.ModTime = marker.first.LastModified;
  oi.ETag = etag;
  oi.ContentType = marker.first.ContentType;
  oi.UserDefined = swiftPropertiesToS3Meta(*put);
  oi.Size = size;
  return oi;
}

}  // namespace vorerero::cmd::swift
