// The plain records that travel through the object layer: objects, buckets,
// parts, listing pages, multipart uploads, storage information and the three
// sort orders over them.
//
// ETags are kept without surrounding quotes in every record.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cmd/http_header.h"
#include "cmd/httprange.h"
#include "pkg/base/error.h"
#include "pkg/base/io.h"
#include "pkg/objectregistry/records.h"
#include "pkg/radazi/placeholders.h"

namespace vorerero::hash {
class Reader;
}  // namespace vorerero::hash

namespace vorerero::cmd {

class PutObjReader;

using Time = std::chrono::system_clock::time_point;

// Kind of backend that produced a record.
enum BackendType : int64_t {
  BackendUnknown = 0,
  BackendFS = 1,
  BackendErasure = 2,
};

// One part of a stored multipart object.
struct ObjectPartInfo {
  int64_t Number = 0;
  std::string Name;
  std::string ETag;
  int64_t Size = 0;        // bytes as stored
  int64_t ActualSize = 0;  // bytes before compression

  friend bool operator==(const ObjectPartInfo&, const ObjectPartInfo&) = default;
};

// The offsets a ranged read of an encrypted object starts from.
struct DecryptedRange {
  int64_t EncOff = 0;      // first stored byte to read
  int64_t EncLength = 0;   // stored bytes to read
  int64_t SkipLen = 0;     // decrypted bytes to discard before the range
  uint32_t SeqNumber = 0;  // sequence number of the first DARE package
  int64_t PartStart = 0;   // index of the first part read
};

// The description of one object, or of one directory entry in a listing.
struct ObjectInfo {
  std::string Bucket;
  std::string Name;
  Time ModTime{};
  int64_t Size = 0;  // bytes as stored
  bool IsDir = false;
  std::string ETag;
  std::string ContentType;
  std::string ContentEncoding;
  Time Expires{};
  std::string StorageClass;
  Metadata UserDefined;
  std::vector<ObjectPartInfo> Parts;                // not in the JSON form
  std::shared_ptr<io::WriteCloser> Writer;          // not in the JSON form
  std::shared_ptr<hash::Reader> Reader;             // not in the JSON form
  std::shared_ptr<cmd::PutObjReader> PutObjReader;  // not in the JSON form
  Time AccTime{};
  std::string BackendID;
  std::string VersionID;
  bool IsLatest = false;
  bool IsDeleteMarker = false;
  std::optional<Time> Expiry;  // absent when the object never expires
  std::vector<std::shared_ptr<objectregistry::ObjectSegment>> ObjectSegments;
  std::shared_ptr<objectregistry::ObjectExtAttrs> ExtendedAttrs;
  std::string Checksum;  // the stored additional checksum (hash::StoredChecksum's text), "" for none

  // True when UserDefined holds "X-Vorerero-Internal-compression" (any value).
  bool IsCompressed() const;
  // "X-Vorerero-Internal-actual-size" as a base-10 int64; -1 when missing or
  // not entirely such a number (an uncompressed object gives -1, not Size).
  int64_t GetActualSize() const;

  // The copy only replaces the object's metadata.
  bool MetadataOnly() const { return metadataOnly; }
  void SetMetadataOnly(bool v) { metadataOnly = v; }

  BackendType GetBackendType() const { return backendType; }
  void SetBackendType(BackendType t) { backendType = t; }

  // Server-side encryption (DARE: 65536 plaintext bytes per 65568 stored).
  // The plaintext size of an encrypted object; multipart objects are summed
  // part by part. Fails for a stored size no DARE stream can have.
  Result<int64_t> DecryptedSize() const;
  // The stored size of a DARE stream whose plaintext is Size bytes.
  int64_t EncryptedSize() const;
  // The stored bytes to read for rs (nullptr: the whole object) of an
  // encrypted object; "Object is not encrypted" for any other object.
  Result<DecryptedRange> GetDecryptedRange(const HTTPRangeSpec* rs) const;

 private:
  bool metadataOnly = false;
  BackendType backendType = BackendUnknown;
};

// JSON form: every field under its own name except Parts, Writer, Reader,
// PutObjReader and the two private fields. Times are RFC 3339 with
// nanoseconds in UTC; an absent Expiry is null.
void to_json(nlohmann::json& j, const ObjectInfo& o);
// Fails (no exception) on a document of the wrong shape.
Result<ObjectInfo> ObjectInfoFromJSON(const nlohmann::json& j);

void to_json(nlohmann::json& j, const ObjectPartInfo& p);
Result<ObjectPartInfo> ObjectPartInfoFromJSON(const nlohmann::json& j);

struct BucketInfo {
  std::string Name;
  std::string Region;
  Time Created{};
};

// One page of a version-1 listing.
struct ListObjectsInfo {
  bool IsTruncated = false;
  std::string NextMarker;
  std::vector<ObjectInfo> Objects;
  std::vector<std::string> Prefixes;
  // Filled by the routers that merge several sources: name -> sources.
  std::map<std::string, std::vector<std::string>> ObjectBackends;
  std::map<std::string, std::vector<std::string>> PrefixBackends;
};

// One page of a version-2 listing.
struct ListObjectsV2Info {
  bool IsTruncated = false;
  std::string ContinuationToken;  // the token of this request
  std::string NextContinuationToken;
  std::vector<ObjectInfo> Objects;
  std::vector<std::string> Prefixes;
};

// One page of a versions listing.
struct ListObjectVersionsInfo {
  bool IsTruncated = false;
  std::string NextKeyMarker;
  std::string NextVersionIDMarker;
  std::vector<ObjectInfo> Objects;
  std::vector<std::string> Prefixes;
};

// One open multipart upload.
struct MultipartInfo {
  std::string Object;
  std::string UploadID;
  Time Initiated{};
  std::string StorageClass;
};

// One page of open multipart uploads.
struct ListMultipartsInfo {
  std::string KeyMarker;
  std::string UploadIDMarker;
  std::string NextKeyMarker;
  std::string NextUploadIDMarker;
  int64_t MaxUploads = 0;
  bool IsTruncated = false;
  std::vector<MultipartInfo> Uploads;
  std::string Prefix;
  std::string Delimiter;
  std::vector<std::string> CommonPrefixes;
  std::string EncodingType;
};

// One uploaded part.
struct PartInfo {
  int64_t PartNumber = 0;
  Time LastModified{};
  std::string ETag;
  int64_t Size = 0;        // bytes as stored
  int64_t ActualSize = 0;  // bytes as the client sent them
  std::string Checksum;    // as ObjectInfo's
};

// One page of an upload's parts.
struct ListPartsInfo {
  std::string Bucket;
  std::string Object;
  std::string UploadID;
  std::string StorageClass;
  int64_t PartNumberMarker = 0;
  int64_t NextPartNumberMarker = 0;
  int64_t MaxParts = 0;
  bool IsTruncated = false;
  std::vector<PartInfo> Parts;
  Metadata UserDefined;
  std::string EncodingType;
};

// A part named by a caller.
struct CompletePart {
  int64_t PartNumber = 0;
  std::string ETag;
  int64_t Size = 0;
  int64_t UpstreamSize = 0;  // the part's size as the upstream backend holds it
  // The checksum the client names for the part ("ChecksumCRC32", ...): the
  // algorithm's name and the base64 value; empty for none.
  std::string ChecksumAlgorithm;
  std::string Checksum;
};

// One entry of a multi-object delete. XML/JSON element "Key"; "VersionId"
// (left out of the XML when empty).
struct ObjectIdentifier {
  std::string ObjectName;
  std::string VersionID;
};
// The XML element <Object><Key>..</Key>[<VersionId>..</VersionId>]</Object>.
std::string ObjectIdentifierXML(const ObjectIdentifier& id);
void to_json(nlohmann::json& j, const ObjectIdentifier& id);
Result<ObjectIdentifier> ObjectIdentifierFromJSON(const nlohmann::json& j);

struct StorageInfo {
  uint64_t Used = 0;  // bytes in use
  struct BackendInfo {
    BackendType Type = BackendUnknown;
    int64_t OnlineDisks = 0;
    int64_t OfflineDisks = 0;
    int64_t StandardSCData = 0;
    int64_t StandardSCParity = 0;
    int64_t RRSCData = 0;
    int64_t RRSCParity = 0;
    std::vector<std::vector<radazi::DriveInfo>> Sets;
  } Backend;
};

// Sort orders. CompletedParts and byObjectPartNumber ascend by part number;
// byBucketName by bucket name in byte order. Use with std::sort /
// std::is_sorted (equal numbers are in order).
struct CompletedParts {
  bool operator()(const CompletePart& a, const CompletePart& b) const { return a.PartNumber < b.PartNumber; }
};
struct byObjectPartNumber {
  bool operator()(const ObjectPartInfo& a, const ObjectPartInfo& b) const { return a.Number < b.Number; }
};
struct byBucketName {
  bool operator()(const BucketInfo& a, const BucketInfo& b) const { return a.Name < b.Name; }
};

}  // namespace vorerero::cmd
