// One page of an object-versions listing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "s3client/listing_records.h"

namespace s3client {

struct Version {
  std::string ETag;
  bool IsLatest = false;
  std::string Key;
  Time LastModified{};
  s3client::Owner Owner;
  int64_t Size = 0;
  std::string StorageClass;
  std::string VersionID;
  // The entry came from a DeleteMarker element.
  bool isDeleteMarker = false;
};

struct ListVersionsResult {
  std::vector<Version> Versions;  // Version and DeleteMarker entries in document order
  std::vector<CommonPrefix> CommonPrefixes;
  std::string Name;
  std::string Prefix;
  std::string Delimiter;
  int64_t MaxKeys = 0;
  std::string EncodingType;
  bool IsTruncated = false;
  std::string KeyMarker;
  std::string VersionIDMarker;
  std::string NextKeyMarker;
  std::string NextVersionIDMarker;
};

}  // namespace s3client
