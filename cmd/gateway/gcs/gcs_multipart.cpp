// Multipart uploads of the Cloud Storage gateway: a JSON record and one
// object per part under the upload's directory; completion composes the
// named parts on the service, 32 sources at a time.
#include <algorithm>
#include <chrono>
#include <map>
#include <tuple>
#include <utility>

#include "cmd/errors/object_api_errors.h"
#include "cmd/etag.h"
#include "cmd/gateway/gcs/gcs_gateway.h"
#include "cmd/gateway/gcs/metadata.h"
#include "cmd/gateway/gcs/multipart_records.h"
#include "cmd/gateway/gcs/object_errors.h"
#include "cmd/logger/logger.h"
#include "cmd/put_obj_reader.h"
#include "cmd/utc_now.h"

namespace vorerero::cmd::gcs {

namespace {

constexpr int64_t kDefaultMaxParts = 1000;
// The most uploads one listing answers, as S3.
constexpr int64_t kMaxUploadsPage = 1000;
// Compositions tried by one completion whose parts are being replaced.
constexpr int kCompleteAttempts = 3;
// The bound of what a completion does once it has composed, or failed to:
// deleting its intermediate objects and the upload's.
constexpr auto kFinishingBound = std::chrono::minutes(10);

// The context of that work: it runs even when the request has ended (its
// client gone), since nothing else ever finds an intermediate object, and
// an upload whose object is composed is finished.
std::pair<Context, CancelFunc> finishing() { return Context::WithTimeout(Context::Background(), kFinishingBound); }

Result<gcsMultipartMetaV1> readRecord(const Context& ctx, const StorageClient& client, const std::string& bucket,
                                      const std::string& uploadID) {
  VORERERO_TRY(auto resp, client.ReadObject(ctx, bucket, uploadRecordName(uploadID), 0, -1));
  io::LimitReader limited(*resp.Body, int64_t{64} * 1024);
  auto body = io::ReadAll(limited);
  (void)resp.Body->Close();
  if (!body) return Unexpected(body.error());
  return decodeMultipartRecord(*body);
}

// The service's order of writes: creation time, then generation, then
// name, so that every request agrees which of two parts came last.
bool writtenBefore(const ObjectAttrs& a, const ObjectAttrs& b) {
  return std::tie(a.Created, a.Generation, a.Name) < std::tie(b.Created, b.Generation, b.Name);
}

bool goneOrReplaced(const Error& err) {
  if (errors::Is(err, ErrObjectNotExist)) return true;
  const auto* api = errors::As<GoogleAPIError>(err);
  return api != nullptr && api->Code == 412;
}

// A composition's 404: a source is gone (or the bucket, which the next
// listing tells).
bool sourceMissing(const Error& err) {
  if (errors::Is(err, ErrObjectNotExist)) return true;
  const auto* api = errors::As<GoogleAPIError>(err);
  return api != nullptr && api->Code == 404;
}

}  // namespace

Error gcsGateway::checkUploadIDExists(const Context& ctx, const std::string& bucket, const std::string& object,
                                      const std::string& uploadID) const {
  if (!validUploadID(uploadID)) return InvalidUploadID{.UploadID = uploadID};
  auto record = readRecord(ctx, client_, bucket, uploadID);
  if (!record) {
    Error err = gcsToObjectError(record.error(), bucket, object, uploadID);
    logger::LogIf(ctx, err);
    return err;
  }
  if (record->Version != "1") return gcsToObjectError(errGCSFormat, bucket, object);
  // Another object's upload is not this one's to touch.
  if (record->Bucket != bucket || record->Object != object) return InvalidUploadID{.UploadID = uploadID};
  return {};
}

Result<std::string> gcsGateway::NewMultipartUpload(const Context& ctx, const std::string& bucket,
                                                   const std::string& object, const ObjectOptions& opts) {
  const std::string uploadID = mustGetUUID();
  const std::string record = encodeMultipartRecord({.Version = "1", .Bucket = bucket, .Object = object});
  io::StringReader r(record);
  auto attrs = client_.InsertObject(ctx, bucket, uploadRecordName(uploadID), applyMetadataToGCSAttrs(opts.UserDefined),
                                    r, static_cast<int64_t>(record.size()), kResumableChunkSize);
  if (!attrs) {
    logger::LogIf(ctx, attrs.error());
    return Unexpected(gcsToObjectError(attrs.error(), bucket, object));
  }
  return uploadID;
}

Result<PartInfo> gcsGateway::PutObjectPart(const Context& ctx, const std::string& bucket, const std::string& object,
                                           const std::string& uploadID, int64_t partID, PutObjReader& data,
                                           const ObjectOptions&) {
  if (partID < 1 || partID > kMaxPartNumber) return Unexpected(Error(InvalidPart{.PartNumber = partID}));
  VORERERO_RETURN_IF_ERROR(checkUploadIDExists(ctx, bucket, object, uploadID));
  std::string etag = data.MD5HexString();
  if (etag.empty()) etag = GenETag();
  const std::string name = partObjectName(uploadID, partID, etag);
  auto attrs = client_.InsertObject(ctx, bucket, name, {}, data.Reader(), data.Size(), 0);
  if (!attrs) {
    logger::LogIf(ctx, attrs.error());
    return Unexpected(gcsToObjectError(attrs.error(), bucket, object));
  }
  // A part sent again with other bytes replaces the earlier one. Sends of
  // one number that overlap each delete only the objects written before
  // their own, so the last one written stays whichever request ends last.
  const std::string samePart = partObjectName(uploadID, partID, "");
  Error err = forEachObject(ctx, bucket, samePart, "", [&](const ObjectAttrs& e) -> Result<bool> {
    if (e.Name == name || !writtenBefore(e, *attrs)) return true;
    auto parsed = parsePartObjectName(e.Name);
    if (!parsed || parsed->Number != partID) return true;
    // Only the generation listed: a newer one of that name is a later send.
    if (Error d = client_.DeleteObject(ctx, bucket, e.Name, e.Generation); d && !goneOrReplaced(d)) {
      return Unexpected(d);
    }
    return true;
  });
  if (err) {
    logger::LogIf(ctx, err);
    return Unexpected(gcsToObjectError(err, bucket, object));
  }
  return PartInfo{.PartNumber = partID,
                  .LastModified = UTCNow(),
                  .ETag = etag,
                  .Size = data.Size() >= 0 ? data.Size() : attrs->Size,
                  .ActualSize = 0,
                  .Checksum = {}};
}

Result<ListPartsInfo> gcsGateway::ListObjectParts(const Context& ctx, const std::string& bucket,
                                                  const std::string& object, const std::string& uploadID,
                                                  int64_t partNumberMarker, int64_t maxParts, const ObjectOptions&) {
  VORERERO_RETURN_IF_ERROR(checkUploadIDExists(ctx, bucket, object, uploadID));
  const int64_t limit = maxParts > 0 ? maxParts : kDefaultMaxParts;
  ListPartsInfo out;
  out.Bucket = bucket;
  out.Object = object;
  out.UploadID = uploadID;
  out.PartNumberMarker = partNumberMarker;
  out.MaxParts = maxParts;
  Error failure;
  Error err = forEachObject(ctx, bucket, uploadDir(uploadID), "", [&](const ObjectAttrs& e) -> Result<bool> {
    if (e.Name.ends_with("gcs.json")) return true;
    auto parsed = parsePartObjectName(e.Name);
    if (!parsed) {
      failure = parsed.error();
      return false;
    }
    if (parsed->Number <= partNumberMarker) return true;
    if (static_cast<int64_t>(out.Parts.size()) == limit) {
      out.IsTruncated = true;
      return false;
    }
    out.Parts.push_back(
        {.PartNumber = parsed->Number, .LastModified = e.Updated, .ETag = parsed->ETag, .Size = e.Size});
    return true;
  });
  if (err) {
    logger::LogIf(ctx, err);
    return Unexpected(gcsToObjectError(err));
  }
  if (failure) {
    logger::LogIf(ctx, failure);
    return Unexpected(failure);
  }
  if (out.IsTruncated) out.NextPartNumberMarker = out.Parts.back().PartNumber;
  return out;
}

Result<ListMultipartsInfo> gcsGateway::ListMultipartUploads(const Context& ctx, const std::string& bucket,
                                                            const std::string& prefix, const std::string& keyMarker,
                                                            const std::string& uploadIDMarker,
                                                            const std::string& delimiter, int64_t maxUploads) {
  ListMultipartsInfo out;
  out.KeyMarker = keyMarker;
  out.UploadIDMarker = uploadIDMarker;
  out.MaxUploads = maxUploads;
  out.Prefix = prefix;
  out.Delimiter = delimiter;
  // Past the key marker come its own key's uploads after the upload-id
  // marker (none without one), then the later keys.
  const auto afterMarkers = [&](const std::string& key, const std::string& id) {
    if (keyMarker.empty()) return true;
    if (key != keyMarker) return key > keyMarker;
    return !uploadIDMarker.empty() && id > uploadIDMarker;
  };
  Error failure;
  Error err =
      forEachObject(ctx, bucket, std::string(kMultipartDir) + "/", "", [&](const ObjectAttrs& e) -> Result<bool> {
        if (!e.Name.ends_with("gcs.json")) return true;
        const std::string id = e.Name.substr(kMultipartDir.size() + 1, 36);
        auto record = readRecord(ctx, client_, bucket, id);
        // An upload aborted or completed since the page was read is gone,
        // not a failure of the listing.
        if (!record && errors::Is(record.error(), ErrObjectNotExist)) return true;
        if (!record) {
          failure = record.error();
          return false;
        }
        // The prefix is a key prefix, as S3 reads it.
        if (!record->Object.starts_with(prefix) || !afterMarkers(record->Object, id)) return true;
        out.Uploads.push_back({.Object = record->Object, .UploadID = id, .Initiated = e.Created, .StorageClass = {}});
        return true;
      });
  if (err) {
    logger::LogIf(ctx, err);
    return Unexpected(gcsToObjectError(err));
  }
  if (failure) {
    logger::LogIf(ctx, failure);
    return Unexpected(failure);
  }
  // The records lie by upload id; S3 lists by key, then by upload id, a
  // key holding the delimiter after the prefix rolled up into one common
  // prefix counted as one entry.
  std::vector<MultipartInfo> uploads = std::move(out.Uploads);
  out.Uploads.clear();
  std::map<std::pair<std::string, std::string>, const MultipartInfo*> entries;  // key, upload id; null: a prefix
  for (const MultipartInfo& u : uploads) {
    const size_t cut = delimiter.empty() ? std::string::npos : u.Object.find(delimiter, prefix.size());
    if (cut == std::string::npos) {
      entries.emplace(std::pair{u.Object, u.UploadID}, &u);
      continue;
    }
    std::string common = u.Object.substr(0, cut + delimiter.size());
    // A common prefix at or before the key marker was listed before it.
    if (keyMarker.empty() || common > keyMarker) entries.emplace(std::pair{std::move(common), std::string()}, nullptr);
  }
  // 0 asks for no entries and, as S3 answers it, an empty page that is not
  // truncated (a truncated one without a next marker leaves a client
  // nowhere to go on from); less than 0 for the default.
  if (maxUploads == 0) return out;
  const auto limit = static_cast<size_t>(maxUploads > 0 ? std::min(maxUploads, kMaxUploadsPage) : kMaxUploadsPage);
  for (const auto& [at, upload] : entries) {
    if (out.Uploads.size() + out.CommonPrefixes.size() == limit) {
      out.IsTruncated = true;
      break;
    }
    if (upload != nullptr) {
      out.Uploads.push_back(*upload);
    } else {
      out.CommonPrefixes.push_back(at.first);
    }
    out.NextKeyMarker = at.first;
    out.NextUploadIDMarker = at.second;
  }
  if (!out.IsTruncated) {
    out.NextKeyMarker.clear();
    out.NextUploadIDMarker.clear();
  }
  return out;
}

Error gcsGateway::cleanupMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                                         const std::string& uploadID) const {
  Error err = forEachObject(ctx, bucket, uploadDir(uploadID), "", [&](const ObjectAttrs& e) -> Result<bool> {
    // One already gone is what the clean-up wants.
    if (Error d = client_.DeleteObject(ctx, bucket, e.Name); d && !errors::Is(d, ErrObjectNotExist)) {
      return Unexpected(d);
    }
    return true;
  });
  if (err) logger::LogIf(ctx, err);
  return gcsToObjectError(err, bucket, object);
}

Error gcsGateway::AbortMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                                       const std::string& uploadID, const std::vector<CompletePart>&) {
  VORERERO_RETURN_IF_ERROR(checkUploadIDExists(ctx, bucket, object, uploadID));
  return cleanupMultipartUpload(ctx, bucket, object, uploadID);
}

Result<ObjectAttrs> gcsGateway::composeAll(const Context& ctx, const std::string& bucket, const std::string& dest,
                                           const std::string& uploadID, std::vector<std::string> sources,
                                           const WritableAttrs& attrs) const {
  // Another completion of this upload may compose at the same time: its
  // rounds go under names of its own.
  const std::string completion = mustGetUUID();
  std::vector<std::string> made;
  auto dropMade = [&] {
    auto [bg, cancel] = finishing();
    for (const std::string& name : made) {
      // One left behind lies hidden until the bucket is deleted.
      if (Error d = client_.DeleteObject(bg, bucket, name); d && !errors::Is(d, ErrObjectNotExist)) {
        logger::LogIf(ctx, d);
      }
    }
    cancel();
  };
  const WritableAttrs interim{.ContentType = attrs.ContentType,
                              .ContentEncoding = {},
                              .CacheControl = {},
                              .ContentDisposition = {},
                              .ContentLanguage = {},
                              .Metadata = attrs.Metadata};
  while (sources.size() > kMaxComposeSources) {
    std::vector<std::string> next;
    for (size_t at = 0; at < sources.size(); at += kMaxComposeSources) {
      const size_t end = std::min(sources.size(), at + kMaxComposeSources);
      std::vector<std::string> group(sources.begin() + static_cast<ptrdiff_t>(at),
                                     sources.begin() + static_cast<ptrdiff_t>(end));
      std::string name = composedObjectName(uploadID, completion, static_cast<int64_t>(made.size()));
      if (auto c = client_.ComposeObject(ctx, bucket, name, group, interim); !c) {
        dropMade();
        return Unexpected(c.error());
      }
      made.push_back(name);
      next.push_back(std::move(name));
    }
    sources = std::move(next);
  }
  auto final = client_.ComposeObject(ctx, bucket, dest, sources, attrs);
  dropMade();
  return final;
}

Result<std::vector<std::string>> gcsGateway::namedPartSources(const Context& ctx, const std::string& bucket,
                                                              const std::string& object, const std::string& uploadID,
                                                              const std::vector<CompletePart>& parts) const {
  // One listing of the upload's parts instead of one request per part.
  std::map<std::string, int64_t> sizes;
  Error err = forEachObject(ctx, bucket, uploadDir(uploadID), "", [&](const ObjectAttrs& e) -> Result<bool> {
    sizes[e.Name] = e.Size;
    return true;
  });
  if (err) {
    logger::LogIf(ctx, err);
    return Unexpected(gcsToObjectError(err, bucket, object));
  }
  // Its record gone, the upload ended since the completion began (another
  // completion or an abort): S3's NoSuchUpload, not a missing part.
  if (!sizes.contains(uploadRecordName(uploadID))) return Unexpected(Error(InvalidUploadID{.UploadID = uploadID}));
  std::vector<std::string> sources;
  sources.reserve(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    const CompletePart& p = parts[i];
    std::string name = partObjectName(uploadID, p.PartNumber, p.ETag);
    auto it = sizes.find(name);
    // A part not there with the named ETag (never sent, or sent again
    // since) is S3's InvalidPart; the upload itself is there.
    if (it == sizes.end()) {
      std::string stored;
      const std::string number = partObjectName(uploadID, p.PartNumber, "");
      if (auto at = sizes.lower_bound(number); at != sizes.end() && at->first.starts_with(number)) {
        stored = at->first.substr(number.size());
      }
      Error missing = InvalidPart{.PartNumber = p.PartNumber, .ExpETag = stored, .GotETag = p.ETag};
      logger::LogIf(ctx, missing);
      return Unexpected(missing);
    }
    if (i + 1 < parts.size() && it->second < kMinPartSize) {
      Error small = PartTooSmall{.PartSize = it->second, .PartNumber = p.PartNumber, .PartETag = p.ETag};
      logger::LogIf(ctx, small);
      return Unexpected(small);
    }
    sources.push_back(std::move(name));
  }
  return sources;
}

Result<ObjectInfo> gcsGateway::CompleteMultipartUpload(const Context& ctx, const std::string& bucket,
                                                       const std::string& object, const std::string& uploadID,
                                                       const std::vector<CompletePart>& parts, const ObjectOptions&) {
  if (!validUploadID(uploadID)) return Unexpected(Error(InvalidUploadID{.UploadID = uploadID}));
  auto recordAttrs = client_.GetObject(ctx, bucket, uploadRecordName(uploadID));
  if (!recordAttrs) {
    logger::LogIf(ctx, recordAttrs.error());
    return Unexpected(gcsToObjectError(recordAttrs.error(), bucket, object, uploadID));
  }
  VORERERO_RETURN_IF_ERROR(checkUploadIDExists(ctx, bucket, object, uploadID));
  if (parts.empty()) return Unexpected(Error(InvalidPart{}));
  // A part sent again with another ETag while the completion runs deletes
  // the object the completion listed, and the composition then misses a
  // source. The completion starts over from a new listing, which names the
  // part as it now is: gone (the client named the old ETag) or composable.
  Result<ObjectAttrs> composed = Unexpected(Error(InvalidPart{}));
  for (int attempt = 1;; ++attempt) {
    VORERERO_TRY(std::vector<std::string> sources, namedPartSources(ctx, bucket, object, uploadID, parts));
    composed = composeAll(ctx, bucket, object, uploadID, std::move(sources), recordAttrs->Attrs);
    if (composed) break;
    logger::LogIf(ctx, composed.error());
    if (!sourceMissing(composed.error())) {
      return Unexpected(gcsToObjectError(composed.error(), bucket, object));
    }
    // Parts replaced again and again: S3's answer for parts not found.
    if (attempt == kCompleteAttempts) return Unexpected(Error(InvalidPart{}));
  }
  // The object is there: the upload is finished whether or not the client
  // waits for the answer.
  auto [bg, cancel] = finishing();
  Error cleaned = cleanupMultipartUpload(bg, bucket, object, uploadID);
  cancel();
  if (cleaned) return Unexpected(cleaned);
  return fromGCSAttrsToObjectInfo(*composed);
}

}  // namespace vorerero::cmd::gcs
