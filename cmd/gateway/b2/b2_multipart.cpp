// Multipart uploads of the B2 gateway: an upload is an unfinished B2 large
// file (its id the upload id), a part a large-file part whose SHA-1 is its
// ETag. B2 itself checks part sizes when the file is finished.
#include <algorithm>

#include "cmd/errors/object_api_errors.h"
#include "cmd/etag.h"
#include "cmd/gateway/b2/b2_objects.h"
#include "cmd/gateway/b2/file_objects.h"
#include "cmd/gateway/b2/object_errors.h"
#include "cmd/logger/logger.h"
#include "cmd/put_obj_reader.h"
#include "cmd/utc_now.h"

namespace vorerero::cmd::b2 {

namespace {

// Caps both the page asked of B2 and the MaxUploads reported to the caller.
constexpr int64_t kMaxUploadsPage = 100;
// Caps only the page asked of B2; ListPartsInfo still reports the caller's own maxParts.
constexpr int64_t kMaxPartsPage = 1000;

// A part's SHA-1 from its ETag (the SHA-1 and "-1", maybe quoted).
std::string sha1OfETag(std::string_view etag) {
  // The quotes must go first: in "ab12-1" with quotes, the text ends in a quote and the suffix
  // test would miss. The size check leaves a lone quote character alone, which is both front and
  // back. An ETag with neither quotes nor suffix passes unchanged.
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  if (etag.ends_with("-1")) etag.remove_suffix(2);
  return std::string(etag);
}

// A refusal of a finish or cancel: B2's bad request names the part or the
// file id it refused.
Error refusal(const Error& err, const std::string& bucket, const std::string& object, const std::string& uploadID,
              const std::vector<CompletePart>& parts) {
  // Transport failures are not a ServiceError, so they skip the parsing. A bad request whose text
  // ParseBadRequestError cannot place also falls through to the general mapping below.
  if (const auto* se = errors::As<ServiceError>(err); se != nullptr && se->Code == "bad_request" && !bucket.empty()) {
    if (Error parsed = ParseBadRequestError(se->Text, uploadID, parts); parsed) return parsed;
  }
  return b2ToObjectError(err, {bucket, object, uploadID});
}

}  // namespace

// Run by the part upload, part listing, abort and complete calls before they act on the id. It
// costs one listing call each time and ties the id to both the bucket and the object name.
Error b2Objects::checkUpload(const Context& ctx, const Bucket& b, const std::string& object,
                             const std::string& uploadID) const {
  if (uploadID.empty()) return InvalidUploadID{.UploadID = uploadID};
  // B2 lists unfinished files from the start id on, by id: the first one
  // with the name as prefix is the upload only when it is the upload.
  auto files = client_.ListUnfinishedLargeFiles(ctx, b.ID, object, uploadID, 1);
  // A failed listing is reported as its own error and not as an unknown upload, so a client does
  // not give up an upload that may still exist.
  if (!files) {
    logger::LogIf(ctx, files.error());
    return b2ToObjectError(files.error(), {b.Name, object, uploadID});
  }
  // Both comparisons are needed. If the id is gone, the listing begins at the next one; and the
  // prefix "a" also matches an upload of "ab", whose id must not be usable under "a".
  if (files->Files.empty() || files->Files.front().ID != uploadID || files->Files.front().Name != object) {
    return InvalidUploadID{.UploadID = uploadID};
  }
  return {};
}

Result<std::string> b2Objects::NewMultipartUpload(const Context& ctx, const std::string& bucket,
                                                  const std::string& object, const ObjectOptions& opts) {
  VORERERO_TRY(Bucket b, this->bucket(ctx, bucket));
  Metadata meta = opts.UserDefined;
  // Works on a copy, since opts is const, and runs before fileInfoOf, which gets meta as this call
  // leaves it.
  const std::string contentType = takeContentType(meta);
  // No hide marker: the current version stays readable while the upload
  // runs and after an abort.
  auto file = client_.StartLargeFile(ctx, b.ID, object, contentType, fileInfoOf(meta));
  if (!file) {
    logger::LogIf(ctx, file.error());
    return Unexpected(b2ToObjectError(file.error(), {bucket, object}));
  }
  return file->ID;
}

Result<PartInfo> b2Objects::PutObjectPart(const Context& ctx, const std::string& bucket, const std::string& object,
                                          const std::string& uploadID, int64_t partID, PutObjReader& data,
                                          const ObjectOptions&) {
  VORERERO_TRY(Bucket b, this->bucket(ctx, bucket));
  // The size has to be known before sending, because the client streams exactly that many bytes
  // and then the SHA-1. A negative size means it is unknown, and is refused before anything is
  // sent.
  if (data.Size() < 0) return Unexpected(Error(NotImplemented{}));
  if (Error err = checkUpload(ctx, b, object, uploadID); err) return Unexpected(err);
  auto sha1 = client_.UploadPart(ctx, uploadID, partID, data, data.Size());
  if (!sha1) {
    logger::LogIf(ctx, sha1.error());
    return Unexpected(b2ToObjectError(sha1.error(), {bucket, object, uploadID}));
  }
  // The time is the gateway's clock. B2's part listing carries none, so ListObjectParts leaves
  // LastModified empty for the same part. The ETag made here is what sha1OfETag turns back into a
  // SHA-1 at completion.
  return PartInfo{.PartNumber = partID,
                  .LastModified = UTCNow(),
                  .ETag = ToS3ETag(*sha1),
                  .Size = data.Size(),
                  .ActualSize = data.Size(),
                  .Checksum = {}};
}

Result<ListPartsInfo> b2Objects::ListObjectParts(const Context& ctx, const std::string& bucket,
                                                 const std::string& object, const std::string& uploadID,
                                                 int64_t partNumberMarker, int64_t maxParts, const ObjectOptions&) {
  VORERERO_TRY(Bucket b, this->bucket(ctx, bucket));
  ListPartsInfo out;
  out.Bucket = bucket;
  out.Object = object;
  out.UploadID = uploadID;
  out.PartNumberMarker = partNumberMarker;
  out.MaxParts = maxParts;
  if (Error err = checkUpload(ctx, b, object, uploadID); err) return Unexpected(err);
  // The marker is the last part already seen, while B2 takes the first part wanted, hence the + 1:
  // marker 0 starts at part 1.
  auto page = client_.ListParts(ctx, uploadID, partNumberMarker + 1, std::min(maxParts, kMaxPartsPage));
  if (!page) {
    logger::LogIf(ctx, page.error());
    return Unexpected(b2ToObjectError(page.error(), {bucket, object, uploadID}));
  }
  // Zero means there are no more parts. Otherwise the - 1 undoes the + 1 of the next call: a next
  // part of 1001 gives marker 1000, and the following page starts at 1001 again.
  if (page->NextPartNumber != 0) {
    out.IsTruncated = true;
    out.NextPartNumberMarker = page->NextPartNumber - 1;
  }
  for (const Part& p : page->Parts) {
    out.Parts.push_back(PartInfo{.PartNumber = p.Number,
                                 .LastModified = {},
                                 .ETag = ToS3ETag(p.Sha1),
                                 .Size = p.Size,
                                 .ActualSize = p.Size,
                                 .Checksum = {}});
  }
  return out;
}

Error b2Objects::AbortMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                                      const std::string& uploadID, const std::vector<CompletePart>&) {
  VORERERO_TRY(Bucket b, this->bucket(ctx, bucket));
  if (Error err = checkUpload(ctx, b, object, uploadID); err) return err;
  Error err = client_.CancelLargeFile(ctx, uploadID);
  if (!err) return {};
  logger::LogIf(ctx, err);
  // No parts are passed, since a cancel names only the file id.
  return refusal(err, bucket, object, uploadID, {});
}

Result<ObjectInfo> b2Objects::CompleteMultipartUpload(const Context& ctx, const std::string& bucket,
                                                      const std::string& object, const std::string& uploadID,
                                                      const std::vector<CompletePart>& parts, const ObjectOptions&) {
  VORERERO_TRY(Bucket b, this->bucket(ctx, bucket));
  std::vector<std::string> sha1s;
  sha1s.reserve(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    // B2 gets the SHA-1s by position, without part numbers, so the numbers must run 1, 2, 3
    // without gaps. Parts 1 and 3 fail at i = 1, where 2 is expected. This is checked before the
    // upload itself is looked up.
    if (parts[i].PartNumber != static_cast<int64_t>(i) + 1) {
      Error err = InvalidPart{};
      logger::LogIf(ctx, err);
      return Unexpected(err);
    }
    sha1s.push_back(sha1OfETag(parts[i].ETag));
  }
  if (Error err = checkUpload(ctx, b, object, uploadID); err) return Unexpected(err);
  auto file = client_.FinishLargeFile(ctx, uploadID, sha1s);
  if (!file) {
    logger::LogIf(ctx, file.error());
    return Unexpected(refusal(file.error(), bucket, object, uploadID, parts));
  }
  // A hide marker newer than the finished file (B2 dates a large file by
  // its start) would hide it: those of the name go.
  auto versions = versionsOf(ctx, b, object);
  if (!versions) {
    logger::LogIf(ctx, versions.error());
    return Unexpected(refusal(versions.error(), bucket, object, uploadID, parts));
  }
  // The walk relies on versions coming newest first and stops at the finished file. With a hide at
  // time 12, this file at 10 and a hide at 8, only the first marker is deleted; the older one
  // hides nothing.
  for (const File& f : *versions) {
    if (f.ID == file->ID) break;
    // Newer uploads of the same name are kept, so one finished in the meantime remains the current
    // version.
    if (f.Action != "hide") continue;
    if (Error err = client_.DeleteFileVersion(ctx, f.Name, f.ID); err) {
      logger::LogIf(ctx, err);
      return Unexpected(err);
    }
  }
  return objectInfoOf(bucket, *file);
}

Result<ListMultipartsInfo> b2Objects::ListMultipartUploads(const Context& ctx, const std::string& bucket,
                                                           const std::string& prefix, const std::string& keyMarker,
                                                           const std::string& uploadIDMarker,
                                                           const std::string& delimiter, int64_t maxUploads) {
  VORERERO_TRY(Bucket b, this->bucket(ctx, bucket));
  const int64_t page = std::min(maxUploads, kMaxUploadsPage);
  ListMultipartsInfo out;
  out.MaxUploads = page;
  out.Prefix = prefix;
  out.KeyMarker = keyMarker;
  out.UploadIDMarker = uploadIDMarker;
  out.Delimiter = delimiter;
  // A request for zero or fewer uploads gets an empty list without a listing call.
  if (page <= 0) return out;
  // The prefix narrows the list: an abort of one key's uploads must never
  // reach another's.
  auto files = client_.ListUnfinishedLargeFiles(ctx, b.ID, prefix, uploadIDMarker, page);
  if (!files) {
    logger::LogIf(ctx, files.error());
    return Unexpected(b2ToObjectError(files.error(), {bucket}));
  }
  for (const File& f : files->Files) {
    if (!f.Name.starts_with(prefix)) continue;
    out.Uploads.push_back(MultipartInfo{.Object = f.Name,
                                        .UploadID = f.ID,
                                        .Initiated = Time{} + std::chrono::milliseconds(f.UploadTimestamp),
                                        .StorageClass = {}});
  }
  // NextFileID is the first upload not yet listed, and the listing includes its start id, so
  // passing it back as the marker neither skips nor repeats one. NextKeyMarker stays empty when
  // the page yielded no uploads.
  if (!files->NextFileID.empty()) {
    out.IsTruncated = true;
    out.NextUploadIDMarker = files->NextFileID;
    if (!out.Uploads.empty()) out.NextKeyMarker = out.Uploads.back().Object;
  }
  return out;
}

}  // namespace vorerero::cmd::b2
