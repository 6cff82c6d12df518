/*
 * Copies the S3 client's records field by field into the object layer's own structs. The page
 * converters build on the record converters: both object listings pass their entries through
 * FromDezodClientObjectInfo, which in turn takes the user metadata from FromDezodClientMetadata.
 * Where a result names a bucket, the name is the caller's argument. The functions share no state,
 * return new values and have no way to report an error, so absent data shows up as empty fields.
 */
#include "cmd/gateway_conversions.h"

#include "cmd/preconditions.h"
#include "pkg/http/header.h"

namespace vorerero::cmd {

namespace {

std::vector<std::string> prefixes(const std::vector<s3client::CommonPrefix>& in) {
  std::vector<std::string> out;
  out.reserve(in.size());
  for (const auto& p : in) out.push_back(p.Prefix);
  return out;
}

// Keeps the order and the duplicates of the client's page; an empty page gives an empty vector.
std::vector<ObjectInfo> objects(const std::string& bucket, const std::vector<s3client::ObjectInfo>& in) {
  std::vector<ObjectInfo> out;
  out.reserve(in.size());
  for (const auto& o : in) out.push_back(FromDezodClientObjectInfo(bucket, o));
  return out;
}

}  // namespace

Metadata FromDezodClientMetadata(const s3client::http::Header& metadata) {
  Metadata out;
  for (const auto& [name, values] : metadata) {
    // front() on an empty vector is undefined, so a header without values is stored as an empty
    // string. Names that differ only in case share one canonical key, and the one iterated last
    // wins.
    out[http::CanonicalHeaderKey(name)] = values.empty() ? std::string() : values.front();
  }
  return out;
}

PartInfo FromDezodClientObjectPart(const s3client::ObjectPart& part) {
  // ActualSize is a fixed 0 and not a copy of Size: a 9-byte part comes out with Size 9 and
  // ActualSize 0, so sums over ActualSize gain nothing from these records.
  return PartInfo{.PartNumber = part.PartNumber,
                  .LastModified = part.LastModified,
                  .ETag = canonicalizeETag(part.ETag),
                  .Size = part.Size,
                  .ActualSize = 0};
}

ListMultipartsInfo FromDezodClientListMultipartsInfo(const s3client::ListMultipartUploadsResult& result) {
  ListMultipartsInfo out{.KeyMarker = result.KeyMarker,
                         .UploadIDMarker = result.UploadIDMarker,
                         .NextKeyMarker = result.NextKeyMarker,
                         .NextUploadIDMarker = result.NextUploadIDMarker,
                         .MaxUploads = result.MaxUploads,
                         .IsTruncated = result.IsTruncated,
                         .Uploads = {},
                         .Prefix = result.Prefix,
                         .Delimiter = result.Delimiter,
                         .CommonPrefixes = prefixes(result.CommonPrefixes),
                         .EncodingType = result.EncodingType};
  // StorageClass is left empty even when the client's upload record names one.
  for (const auto& u : result.Uploads) {
    out.Uploads.push_back(
        MultipartInfo{.Object = u.Key, .UploadID = u.UploadID, .Initiated = u.Initiated, .StorageClass = ""});
  }
  return out;
}

ObjectInfo FromDezodClientObjectInfo(const std::string& bucket, const s3client::ObjectInfo& oi) {
  ObjectInfo out;
  out.Bucket = bucket;
  out.Name = oi.Key;
  out.ModTime = oi.LastModified;
  out.Size = oi.Size;
  out.ETag = canonicalizeETag(oi.ETag);
  out.ContentType = oi.ContentType;
  // A null result or an empty value list leaves ContentEncoding empty. The header also stays in
  // UserDefined, because the metadata is copied whole below.
  if (const auto* enc = s3client::http::HeaderFold(oi.Metadata, "Content-Encoding"); enc && !enc->empty()) {
    out.ContentEncoding = enc->front();
  }
  out.Expires = oi.Expires;
  out.StorageClass = oi.StorageClass;
  out.UserDefined = FromDezodClientMetadata(oi.Metadata);
  // Must follow the line above, which replaces the whole map. An empty ContentType still creates
  // the entry, or blanks the one that came from the headers.
  out.UserDefined["Content-Type"] = oi.ContentType;
  return out;
}

// The result takes the bucket argument even if ui.Bucket holds another name.
ObjectInfo FromDezodClientUploadInfo(const std::string& bucket, const s3client::UploadInfo& ui) {
  ObjectInfo out;
  out.Bucket = bucket;
  out.Name = ui.Key;
  out.ModTime = ui.LastModified;
  out.Size = ui.Size;
  out.ETag = canonicalizeETag(ui.ETag);
  out.Expires = ui.Expiration;
  out.VersionID = ui.VersionID;
  return out;
}

ListObjectsV2Info FromDezodClientListBucketV2Result(const std::string& bucket,
                                                    const s3client::ListBucketV2Result& result) {
  return ListObjectsV2Info{.IsTruncated = result.IsTruncated,
                           .ContinuationToken = result.ContinuationToken,
                           .NextContinuationToken = result.NextContinuationToken,
                           .Objects = objects(bucket, result.Contents),
                           .Prefixes = prefixes(result.CommonPrefixes)};
}

ListObjectsInfo FromDezodClientListBucketResult(const std::string& bucket, const s3client::ListBucketResult& result) {
  ListObjectsInfo out;
  out.IsTruncated = result.IsTruncated;
  out.NextMarker = result.NextMarker;
  out.Objects = objects(bucket, result.Contents);
  out.Prefixes = prefixes(result.CommonPrefixes);
  return out;
}

}  // namespace vorerero::cmd
