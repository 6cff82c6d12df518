// The XML bodies of S3 success replies, their generators from object-layer
// records, and the two functions that encode and send a reply.
//
// Every reply starts with xmlHeader; the root element carries the S3
// namespace, nested elements none. Times are ISO8601Millis, ETags in the
// records are quoted where the reply shows them quoted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cmd/object_info.h"
#include "pkg/http/request.h"

namespace vorerero::cmd {

// The owner ID written in replies: 64 lower-case hex digits, one per
// deployment. REQUIRES: set only during start-up.
const std::string& defaultOwnerID();
// Fails unless id is 64 lower-case hex digits.
Error setDefaultOwnerID(std::string id);

struct Owner {
  std::string ID;
  std::string DisplayName;
};

struct Bucket {
  std::string Name;
  std::string CreationDate;
};

// Root "ListAllMyBucketsResult".
struct ListBucketsResponse {
  cmd::Owner Owner;
  std::vector<cmd::Bucket> Buckets;
};

// One "Contents" entry of a listing.
struct Object {
  std::string Key;
  std::string LastModified;
  std::string ETag;
  int64_t Size = 0;
  cmd::Owner Owner;
  std::string StorageClass;
};

struct CommonPrefix {
  std::string Prefix;
};

// Root "ListBucketResult" (version 1).
struct ListObjectsResponse {
  std::string Name;
  std::string Prefix;
  std::string Marker;
  std::string NextMarker;  // omitted when empty
  int64_t MaxKeys = 0;
  std::string Delimiter;
  bool IsTruncated = false;
  std::vector<Object> Contents;
  std::vector<CommonPrefix> CommonPrefixes;
  std::string EncodingType;  // omitted when empty
};

// Root "ListBucketResult" (version 2).
struct ListObjectsV2Response {
  std::string Name;
  std::string Prefix;
  std::string StartAfter;             // omitted when empty
  std::string ContinuationToken;      // omitted when empty
  std::string NextContinuationToken;  // omitted when empty
  int64_t KeyCount = 0;
  int64_t MaxKeys = 0;
  std::string Delimiter;
  bool IsTruncated = false;
  std::vector<Object> Contents;
  std::vector<CommonPrefix> CommonPrefixes;
  std::string EncodingType;  // omitted when empty
};

// Element "DeleteMarker" of a versions listing.
struct DeleteMarker {
  std::string Key;
  std::string VersionID;  // omitted when empty
  bool IsLatest = false;
  std::string LastModified;
  cmd::Owner Owner;
};

// Element "Version": the fields of DeleteMarker, then these.
struct ObjectVersion {
  std::string Key;
  std::string VersionID;  // omitted when empty
  bool IsLatest = false;
  std::string LastModified;
  cmd::Owner Owner;
  std::string ETag;
  int64_t Size = 0;
  std::string StorageClass;
};

// Root "ListVersionsResult".
struct ListObjectVersionsResponse {
  std::string Name;
  std::string Prefix;
  std::string KeyMarker;
  std::string VersionIDMarker;
  std::string NextKeyMarker;        // omitted when empty
  std::string NextVersionIDMarker;  // omitted when empty
  int64_t MaxKeys = 0;
  std::string Delimiter;
  bool IsTruncated = false;
  std::vector<std::variant<ObjectVersion, DeleteMarker>> Versions;  // in listing order
  std::vector<CommonPrefix> CommonPrefixes;
  std::string EncodingType;  // omitted when empty
};

// Root "CopyObjectResult".
struct CopyObjectResponse {
  std::string LastModified;
  std::string ETag;
};

// Root "CopyPartResult".
struct CopyObjectPartResponse {
  std::string LastModified;
  std::string ETag;
};

// Root "InitiateMultipartUploadResult".
struct InitiateMultipartUploadResponse {
  std::string Bucket;
  std::string Key;
  std::string UploadID;
};

// Root "CompleteMultipartUploadResult".
struct CompleteMultipartUploadResponse {
  std::string Location;
  std::string Bucket;
  std::string Key;
  std::string ETag;
  std::string Checksum;  // the stored checksum's text: "Checksum<ALG>" and "ChecksumType"; "" for none
};

struct Initiator {
  std::string ID;
  std::string DisplayName;
};

struct Part {
  int64_t PartNumber = 0;
  std::string LastModified;
  std::string ETag;
  int64_t Size = 0;
  std::string Checksum;  // as CompleteMultipartUploadResponse's, without the type
};

// Root "ListPartsResult".
struct ListPartsResponse {
  std::string Bucket;
  std::string Key;
  std::string UploadID;
  cmd::Initiator Initiator;
  cmd::Owner Owner;
  std::string StorageClass;
  int64_t PartNumberMarker = 0;
  int64_t NextPartNumberMarker = 0;  // omitted when 0
  int64_t MaxParts = 0;
  bool IsTruncated = false;
  std::vector<Part> Parts;
};

struct Upload {
  std::string Key;
  std::string UploadID;
  cmd::Initiator Initiator;
  cmd::Owner Owner;
  std::string StorageClass;
  std::string Initiated;
};

// Root "ListMultipartUploadsResult".
struct ListMultipartUploadsResponse {
  std::string Bucket;
  std::string KeyMarker;
  std::string UploadIDMarker;
  std::string NextKeyMarker;
  std::string NextUploadIDMarker;
  std::string Delimiter;
  std::string Prefix;
  std::string EncodingType;  // omitted when empty
  int64_t MaxUploads = 0;
  bool IsTruncated = false;
  std::vector<Upload> Uploads;
  std::vector<CommonPrefix> CommonPrefixes;
};

// An entry of a delete in a versioned bucket.
struct ObjectVersionIdentifier : ObjectIdentifier {
  bool DeleteMarker = false;
  std::string DeleteMarkerVersionID;
};

struct DeleteError {
  std::string Code;
  std::string Message;
  std::string Key;
  std::string VersionID;  // omitted when empty
};

// Root "DeleteResult".
struct DeleteObjectsResponse {
  std::vector<std::variant<ObjectIdentifier, ObjectVersionIdentifier>> DeletedObjects;
  std::vector<DeleteError> Errors;
};

// Root "LocationConstraint" whose text is the location.
struct LocationResponse {
  std::string Location;
};

// Every byte but the unreserved ones (letters, digits, "-", "_", ".", "~")
// and, when keepSlash, "/" written as %XX; a space is %20.
std::string percentEncode(std::string_view s, bool keepSlash);

// The name as a listing shows it: percent-encoded with "/" kept when
// encodingType is "url" in any case, else unchanged.
std::string s3EncodeName(std::string_view name, std::string_view encodingType);

ListBucketsResponse generateListBucketsResponse(const std::vector<BucketInfo>& buckets);
ListObjectsResponse generateListObjectsV1Response(const std::string& bucket, const std::string& prefix,
                                                  const std::string& marker, const std::string& delimiter,
                                                  const std::string& encodingType, int64_t maxKeys,
                                                  const ListObjectsInfo& resp);
ListObjectsV2Response generateListObjectsV2Response(const std::string& bucket, const std::string& prefix,
                                                    const std::string& token, const std::string& nextToken,
                                                    const std::string& startAfter, const std::string& delimiter,
                                                    const std::string& encodingType, bool fetchOwner, bool isTruncated,
                                                    int64_t maxKeys, const std::vector<ObjectInfo>& objects,
                                                    const std::vector<std::string>& prefixes);
ListObjectVersionsResponse GenerateListObjectVersionsResponse(
    const std::string& bucket, const std::string& prefix, const std::string& marker, const std::string& versionIDMarker,
    const std::string& delimiter, const std::string& encodingType, int64_t maxKeys, const ListObjectVersionsInfo& resp);
CopyObjectResponse generateCopyObjectResponse(const std::string& etag, Time lastModified);
CopyObjectPartResponse generateCopyObjectPartResponse(const std::string& etag, Time lastModified);
InitiateMultipartUploadResponse generateInitiateMultipartUploadResponse(const std::string& bucket,
                                                                        const std::string& key,
                                                                        const std::string& uploadID);
CompleteMultipartUploadResponse generateCompleteMultpartUploadResponse(const std::string& bucket,
                                                                       const std::string& key,
                                                                       const std::string& location,
                                                                       const std::string& etag);
ListPartsResponse generateListPartsResponse(const ListPartsInfo& partsInfo, const std::string& encodingType);
ListMultipartUploadsResponse generateListMultipartUploadsResponse(const std::string& bucket,
                                                                  const ListMultipartsInfo& multipartsInfo,
                                                                  const std::string& encodingType);
DeleteObjectsResponse generateMultiDeleteResponse(
    bool quiet, const std::vector<std::variant<ObjectIdentifier, ObjectVersionIdentifier>>& deletedObjects,
    const std::vector<DeleteError>& errs);

// The reply body: xmlHeader, then the record without indentation.
std::string encodeResponse(const ListBucketsResponse& r);
std::string encodeResponse(const ListObjectsResponse& r);
std::string encodeResponse(const ListObjectsV2Response& r);
std::string encodeResponse(const ListObjectVersionsResponse& r);
std::string encodeResponse(const CopyObjectResponse& r);
std::string encodeResponse(const CopyObjectPartResponse& r);
std::string encodeResponse(const InitiateMultipartUploadResponse& r);
std::string encodeResponse(const CompleteMultipartUploadResponse& r);
std::string encodeResponse(const ListPartsResponse& r);
std::string encodeResponse(const ListMultipartUploadsResponse& r);
std::string encodeResponse(const DeleteObjectsResponse& r);
std::string encodeResponse(const LocationResponse& r);
// "VersioningConfiguration" in the S3 namespace; Status left out when empty
// (xml_decoder.h).
struct versioningConfiguration;
std::string encodeResponse(const versioningConfiguration& r);

// Sends a reply: the common headers, "Content-Type" when mimeType is given,
// the status, then the body (when given) flushed at once. No Content-Length:
// the server frames the body. A write error only cuts the reply short.
void writeResponse(http::ResponseWriter& w, int statusCode, std::optional<std::string_view> body,
                   std::string_view mimeType);

inline constexpr std::string_view mimeXML = "application/xml";
inline constexpr std::string_view mimeJSON = "application/json";
inline constexpr std::string_view mimeNone = "";

// Success replies: 200 with an XML or JSON body, 200 or 204 without one.
void WriteSuccessResponseXML(http::ResponseWriter& w, std::string_view body);
void WriteSuccessResponseJSON(http::ResponseWriter& w, std::string_view body);
void WriteSuccessResponseHeadersOnly(http::ResponseWriter& w);
void WriteSuccessNoContent(http::ResponseWriter& w);

}  // namespace vorerero::cmd
