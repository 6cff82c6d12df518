// Reply records from object-layer records.
#include <fmt/format.h>

#include "cmd/api_time.h"
#include "cmd/object_names.h"
#include "cmd/response/api_response.h"

namespace vorerero::cmd {

namespace {

// A function-local static is built on first use, so the ID is ready even for code that runs while
// other globals are still being initialised. The default of 64 zeros satisfies the same digit rule
// that setDefaultOwnerID enforces, so replies have a well-formed owner when nothing is configured.
// The reference is mutable and the string is shared by the whole process.
std::string& ownerIDSetting() {
  static std::string id(64, '0');
  return id;
}

// Copies the ID as it is at the time of the call, so a record built earlier keeps the old value if
// the setting changes afterwards.
Owner fixedOwner() { return Owner{.ID = defaultOwnerID(), .DisplayName = ""}; }

// Expects a bare ETag: abc becomes "abc" with the quotes part of the text, and an ETag that
// already had quotes would get a second pair. An empty one gives just the two quotes, which the
// copy and part replies do show.
std::string quoted(std::string_view etag) { return fmt::format("\"{}\"", etag); }
// Listings show an empty ETag as an empty element, not as two quotes.
std::string quotedIfSet(std::string_view etag) { return etag.empty() ? std::string() : quoted(etag); }

// Converts one page of objects for both listing versions, keeping their order. The result can be
// shorter than the input, so counts must be taken from the result. The owner is passed in because
// version 2 shows a blank one unless the client asked for it.
std::vector<Object> listingObjects(const std::vector<ObjectInfo>& objects, const std::string& encodingType,
                                   const Owner& owner) {
  std::vector<Object> out;
  for (const ObjectInfo& o : objects) {
    // A record without a name has no key to show, so it gets no entry and adds nothing to the
    // version 2 KeyCount.
    if (o.Name.empty()) continue;
    out.push_back(Object{.Key = s3EncodeName(o.Name, encodingType),
                         .LastModified = ISO8601Millis(o.ModTime),
                         .ETag = quotedIfSet(o.ETag),
                         .Size = o.Size,
                         .Owner = owner,
                         .StorageClass = o.StorageClass});
  }
  return out;
}

// Gives one entry for each prefix, in order. Unlike listingObjects it drops nothing, so an empty
// prefix would still produce an entry and be counted.
std::vector<CommonPrefix> commonPrefixes(const std::vector<std::string>& prefixes, const std::string& encodingType) {
  std::vector<CommonPrefix> out;
  out.reserve(prefixes.size());
  for (const std::string& p : prefixes) out.push_back({s3EncodeName(p, encodingType)});
  return out;
}

}  // namespace

// Hands out a reference to the live setting, not a copy: a caller that holds on to it sees a later
// change, and reading it while another thread sets the ID would be a data race.
const std::string& defaultOwnerID() { return ownerIDSetting(); }

Error setDefaultOwnerID(std::string id) {
  // The length is tested along with the digits because all_of alone would accept an empty string.
  // Upper-case hex is refused rather than folded, so 64 times "A" fails.
  bool ok = id.size() == 64 &&
            std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  // Returns before the assignment, so a refused ID leaves the previous one in force.
  if (!ok) return errors::New("owner ID must be 64 lower-case hexadecimal digits");
  ownerIDSetting() = std::move(id);
  return {};
}

// Works on bytes, not characters, so a two-byte UTF-8 letter such as C3 A9 becomes %C3%A9, and NUL
// or invalid UTF-8 is encoded like any other byte. "%" is encoded too, which means the function
// must be applied only once: "100%" gives "100%25", and a second pass would give "100%2525".
std::string percentEncode(std::string_view s, bool keepSlash) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // A lower bound only: an encoded byte takes three characters, so the string may still grow.
  out.reserve(s.size());
  for (char ch : s) {
    // Plain char may be signed. Byte C3 would then be negative and the shift below would index in
    // front of the table; as unsigned, C3 gives 12 and 3, hence "C3".
    auto c = static_cast<unsigned char>(ch);
    // The ranges are spelled out because isalnum depends on the locale and could let bytes through
    // that must be encoded.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || (keepSlash && c == '/')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string s3EncodeName(std::string_view name, std::string_view encodingType) {
  // An encoding type other than "url" is not an error here: the name goes out unchanged, while the
  // generators still echo the type they were given.
  if (encodingType.empty() || toLowerUnicode(encodingType) != "url") return std::string(name);
  // As S3 writes these fields: clients undo them with plain percent-decoding
  // (a "+" would come back as itself) and compare prefixes and delimiters
  // with "/" as sent.
  return percentEncode(name, true);
}

// A bucket listing has no encoding type, so names go in as they are and the encoder only escapes
// them for XML. The order of the input is kept.
ListBucketsResponse generateListBucketsResponse(const std::vector<BucketInfo>& buckets) {
  ListBucketsResponse r{.Owner = fixedOwner(), .Buckets = {}};
  for (const BucketInfo& b : buckets) r.Buckets.push_back({b.Name, ISO8601Millis(b.Created)});
  return r;
}

// The echoed request fields and the names found go through the same encoding, so a client can
// decode them alike and compare keys with the prefix it sent. An empty NextMarker stays empty and
// is therefore left out of the reply. MaxKeys is the limit passed in, not the number of entries,
// and EncodingType is echoed in the case the client used.
ListObjectsResponse generateListObjectsV1Response(const std::string& bucket, const std::string& prefix,
                                                  const std::string& marker, const std::string& delimiter,
                                                  const std::string& encodingType, int64_t maxKeys,
                                                  const ListObjectsInfo& resp) {
  return ListObjectsResponse{.Name = bucket,
                             .Prefix = s3EncodeName(prefix, encodingType),
                             .Marker = s3EncodeName(marker, encodingType),
                             .NextMarker = s3EncodeName(resp.NextMarker, encodingType),
                             .MaxKeys = maxKeys,
                             .Delimiter = s3EncodeName(delimiter, encodingType),
                             .IsTruncated = resp.IsTruncated,
                             .Contents = listingObjects(resp.Objects, encodingType, fixedOwner()),
                             .CommonPrefixes = commonPrefixes(resp.Prefixes, encodingType),
                             .EncodingType = encodingType};
}

// The two continuation tokens are copied without encoding, since a client hands them back as they
// are rather than reading them as names. Whether isTruncated and nextToken agree is up to the
// caller; nothing here compares them.
ListObjectsV2Response generateListObjectsV2Response(const std::string& bucket, const std::string& prefix,
                                                    const std::string& token, const std::string& nextToken,
                                                    const std::string& startAfter, const std::string& delimiter,
                                                    const std::string& encodingType, bool fetchOwner, bool isTruncated,
                                                    int64_t maxKeys, const std::vector<ObjectInfo>& objects,
                                                    const std::vector<std::string>& prefixes) {
  ListObjectsV2Response r{.Name = bucket,
                          .Prefix = s3EncodeName(prefix, encodingType),
                          .StartAfter = s3EncodeName(startAfter, encodingType),
                          .ContinuationToken = token,
                          .NextContinuationToken = nextToken,
                          .KeyCount = 0,
                          .MaxKeys = maxKeys,
                          .Delimiter = s3EncodeName(delimiter, encodingType),
                          .IsTruncated = isTruncated,
                          .Contents = listingObjects(objects, encodingType, fetchOwner ? fixedOwner() : Owner{}),
                          .CommonPrefixes = commonPrefixes(prefixes, encodingType),
                          .EncodingType = encodingType};
  // Counted only now because nameless objects have been dropped by this point. Common prefixes
  // count as well: three named objects and two prefixes give 5, even with maxKeys 1, as nothing is
  // cut to the limit here.
  r.KeyCount = static_cast<int64_t>(r.Contents.size() + r.CommonPrefixes.size());
  return r;
}

// Versions and delete markers share one list, so their relative order in the listing survives.
// Both version ID markers are encoded like names here, unlike the upload ID markers of the
// multipart listing.
ListObjectVersionsResponse GenerateListObjectVersionsResponse(const std::string& bucket, const std::string& prefix,
                                                              const std::string& marker,
                                                              const std::string& versionIDMarker,
                                                              const std::string& delimiter,
                                                              const std::string& encodingType, int64_t maxKeys,
                                                              const ListObjectVersionsInfo& resp) {
  ListObjectVersionsResponse r{.Name = bucket,
                               .Prefix = s3EncodeName(prefix, encodingType),
                               .KeyMarker = s3EncodeName(marker, encodingType),
                               .VersionIDMarker = s3EncodeName(versionIDMarker, encodingType),
                               .NextKeyMarker = s3EncodeName(resp.NextKeyMarker, encodingType),
                               .NextVersionIDMarker = s3EncodeName(resp.NextVersionIDMarker, encodingType),
                               .MaxKeys = maxKeys,
                               .Delimiter = s3EncodeName(delimiter, encodingType),
                               .IsTruncated = resp.IsTruncated,
                               .Versions = {},
                               .CommonPrefixes = commonPrefixes(resp.Prefixes, encodingType),
                               .EncodingType = encodingType};
  for (const ObjectInfo& o : resp.Objects) {
    // The same rule as in listingObjects, repeated because this loop builds other record types.
    if (o.Name.empty()) continue;
    std::string key = s3EncodeName(o.Name, encodingType);
    // "null" is S3's ID for a version stored without versioning. Since an ID is filled in here,
    // the VersionId element is present for every entry this function makes.
    std::string versionID = o.VersionID.empty() ? "null" : o.VersionID;
    // The alternative stored in the variant decides which element is written. A delete marker
    // stands for no data, so its record has no ETag, size or storage class, and whatever the
    // source holds in those fields is dropped.
    if (o.IsDeleteMarker) {
      r.Versions.emplace_back(DeleteMarker{.Key = key,
                                           .VersionID = versionID,
                                           .IsLatest = o.IsLatest,
                                           .LastModified = ISO8601Millis(o.ModTime),
                                           .Owner = fixedOwner()});
    } else {
      r.Versions.emplace_back(ObjectVersion{.Key = key,
                                            .VersionID = versionID,
                                            .IsLatest = o.IsLatest,
                                            .LastModified = ISO8601Millis(o.ModTime),
                                            .Owner = fixedOwner(),
                                            .ETag = quotedIfSet(o.ETag),
                                            .Size = o.Size,
                                            .StorageClass = o.StorageClass});
    }
  }
  return r;
}

// Uses quoted, not quotedIfSet, so an empty ETag shows as two quotes here and as an empty element
// in a listing.
CopyObjectResponse generateCopyObjectResponse(const std::string& etag, Time lastModified) {
  return {ISO8601Millis(lastModified), quoted(etag)};
}

// Same contents as the reply to an object copy, but a type of its own, because the overload chosen
// by the type picks the root element.
CopyObjectPartResponse generateCopyObjectPartResponse(const std::string& etag, Time lastModified) {
  return {ISO8601Millis(lastModified), quoted(etag)};
}

// Takes no encoding type, so the key is returned literally: "a b/c" keeps its space.
InitiateMultipartUploadResponse generateInitiateMultipartUploadResponse(const std::string& bucket,
                                                                        const std::string& key,
                                                                        const std::string& uploadID) {
  return {bucket, key, uploadID};
}

CompleteMultipartUploadResponse generateCompleteMultpartUploadResponse(const std::string& bucket,
                                                                       const std::string& key,
                                                                       const std::string& location,
                                                                       const std::string& etag) {
  // Checksum is left empty, which means none; a checksum appears only if it is set on the returned
  // record before encoding.
  return {.Location = location, .Bucket = bucket, .Key = key, .ETag = quoted(etag)};
}

// Reports STANDARD whatever storage class partsInfo holds, and the default owner as both initiator
// and owner. The encoding comes from the parameter, not from partsInfo.EncodingType, and affects
// the key alone.
ListPartsResponse generateListPartsResponse(const ListPartsInfo& partsInfo, const std::string& encodingType) {
  ListPartsResponse r{.Bucket = partsInfo.Bucket,
                      .Key = s3EncodeName(partsInfo.Object, encodingType),
                      .UploadID = partsInfo.UploadID,
                      .Initiator = {.ID = defaultOwnerID(), .DisplayName = ""},
                      .Owner = fixedOwner(),
                      .StorageClass = "STANDARD",
                      .PartNumberMarker = partsInfo.PartNumberMarker,
                      .NextPartNumberMarker = partsInfo.NextPartNumberMarker,
                      .MaxParts = partsInfo.MaxParts,
                      .IsTruncated = partsInfo.IsTruncated,
                      .Parts = {}};
  // Parts keep their order, and a part with an empty ETag shows two quotes, in contrast to the
  // object listings.
  for (const PartInfo& p : partsInfo.Parts) {
    r.Parts.push_back(Part{.PartNumber = p.PartNumber,
                           .LastModified = ISO8601Millis(p.LastModified),
                           .ETag = quoted(p.ETag),
                           .Size = p.Size,
                           .Checksum = p.Checksum});
  }
  return r;
}

// The encodingType argument decides, and info.EncodingType is not read. Keys, prefixes and the
// delimiter are encoded, while upload IDs and their markers are copied as they are.
ListMultipartUploadsResponse generateListMultipartUploadsResponse(const std::string& bucket,
                                                                  const ListMultipartsInfo& info,
                                                                  const std::string& encodingType) {
  ListMultipartUploadsResponse r{.Bucket = bucket,
                                 .KeyMarker = s3EncodeName(info.KeyMarker, encodingType),
                                 .UploadIDMarker = info.UploadIDMarker,
                                 .NextKeyMarker = s3EncodeName(info.NextKeyMarker, encodingType),
                                 .NextUploadIDMarker = info.NextUploadIDMarker,
                                 .Delimiter = s3EncodeName(info.Delimiter, encodingType),
                                 .Prefix = s3EncodeName(info.Prefix, encodingType),
                                 .EncodingType = encodingType,
                                 .MaxUploads = info.MaxUploads,
                                 .IsTruncated = info.IsTruncated,
                                 .Uploads = {},
                                 .CommonPrefixes = commonPrefixes(info.CommonPrefixes, encodingType)};
  for (const MultipartInfo& u : info.Uploads) {
    // Initiator, owner and storage class are blank on purpose of the format used here: the encoder
    // still writes their elements, only empty, even when the upload record has a storage class.
    r.Uploads.push_back(Upload{.Key = s3EncodeName(u.Object, encodingType),
                               .UploadID = u.UploadID,
                               .Initiator = {},
                               .Owner = {},
                               .StorageClass = "",
                               .Initiated = ISO8601Millis(u.Initiated)});
  }
  return r;
}

DeleteObjectsResponse generateMultiDeleteResponse(
    bool quiet, const std::vector<std::variant<ObjectIdentifier, ObjectVersionIdentifier>>& deletedObjects,
    const std::vector<DeleteError>& errs) {
  DeleteObjectsResponse r;
  // Quiet mode hides successes only; errors are reported either way. Copying the variants keeps
  // the delete-marker fields of an ObjectVersionIdentifier, which a copy into the base type would
  // cut off.
  if (!quiet) r.DeletedObjects = deletedObjects;
  r.Errors = errs;
  return r;
}

}  // namespace vorerero::cmd
