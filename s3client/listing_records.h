// Listing options and listing pages of buckets, objects, uploads and parts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "s3client/multipart_records.h"
#include "s3client/object_info.h"

namespace s3client {

struct BucketInfo {
  std::string Name;
  Time CreationDate{};
  // The bucket's region where the provider reports one.
  std::string Location;
};

// Stands for all the keys that share this beginning, up to and including the delimiter; those keys
// are not listed one by one.
struct CommonPrefix {
  std::string Prefix;
};

struct ListObjectsOptions {
  bool WithVersions = false;
  bool WithMetadata = false;
  std::string Prefix;
  bool Recursive = false;
  int MaxKeys = 0;
  bool UseV1 = false;
};

// A page that is continued by key. S3 sends NextMarker only when a delimiter was given; without
// one, the last key of Contents serves as the next marker.
struct ListBucketResult {
  std::vector<CommonPrefix> CommonPrefixes;
  std::vector<ObjectInfo> Contents;
  std::string Delimiter;
  std::string EncodingType;
  bool IsTruncated = false;
  std::string Marker;
  int64_t MaxKeys = 0;
  std::string Name;
  std::string NextMarker;
  std::string Prefix;
};

// A page that is continued by token. NextContinuationToken is opaque and goes back as it came; it
// is not a key and cannot be compared with one.
struct ListBucketV2Result {
  std::vector<CommonPrefix> CommonPrefixes;
  std::vector<ObjectInfo> Contents;
  std::string Delimiter;
  std::string EncodingType;
  bool IsTruncated = false;
  int64_t MaxKeys = 0;
  std::string Name;
  std::string NextContinuationToken;
  std::string ContinuationToken;
  std::string Prefix;
  std::string FetchOwner;
  std::string StartAfter;
};

struct Initiator {
  std::string ID;
  std::string DisplayName;
};

// Also the item type of the streaming listing, where it holds an upload, a common prefix with only
// Key set, or a failure.
struct ObjectMultipartInfo {
  Time Initiated{};
  // The type is qualified because the member has the same name and hides it inside the struct.
  s3client::Initiator Initiator;
  s3client::Owner Owner;
  std::string StorageClass;
  std::string Key;
  int64_t Size = 0;
  std::string UploadID;
  // Set only on the failure item of a streaming listing.
  vorerero::Error Err;
};

// Both next markers are needed to continue, since one key can have several open uploads.
struct ListMultipartUploadsResult {
  std::string Bucket;
  std::string KeyMarker;
  std::string UploadIDMarker;
  std::string NextKeyMarker;
  std::string NextUploadIDMarker;
  std::string EncodingType;
  int64_t MaxUploads = 0;
  bool IsTruncated = false;
  std::vector<ObjectMultipartInfo> Uploads;
  std::string Prefix;
  std::string Delimiter;
  std::vector<CommonPrefix> CommonPrefixes;
};

struct ListObjectPartsResult {
  std::string Bucket;
  std::string Key;
  std::string UploadID;
  s3client::Initiator Initiator;
  s3client::Owner Owner;
  std::string StorageClass;
  int PartNumberMarker = 0;
  int NextPartNumberMarker = 0;
  int MaxParts = 0;
  bool IsTruncated = false;
  std::vector<ObjectPart> ObjectParts;
  std::string EncodingType;
};

}  // namespace s3client
