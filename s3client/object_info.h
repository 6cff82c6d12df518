// ObjectInfo of the S3 client: an object as a stat, a read or a listing
// describes it (distinct from the object layer's record of that name).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "s3client/pkg/http/header.h"

namespace s3client {

using Time = std::chrono::system_clock::time_point;

struct Owner {
  std::string DisplayName;
  std::string ID;
};

struct Grantee {
  std::string ID;
  std::string DisplayName;
  std::string URI;
};

struct Grant {
  s3client::Grantee Grantee;
  std::string Permission;
};

struct ObjectInfo {
  std::string ETag;
  std::string Key;
  Time LastModified{};
  int64_t Size = 0;
  std::string ContentType;
  Time Expires{};
  // The kept reply headers (content headers, storage class, lock,
  // encryption, tagging count and every X-Amz-Meta- header).
  http::Header Metadata;
  int64_t TotalSize = 0;
  std::map<std::string, std::string> UserMetadata;
  std::map<std::string, std::string> UserTags;
  int64_t UserTagCount = 0;
  s3client::Owner Owner;
  std::vector<s3client::Grant> Grant;
  std::string StorageClass;
  bool IsLatest = false;
  bool IsDeleteMarker = false;
  std::string VersionID;
  std::string ReplicationStatus;
  Time Expiration{};
  std::string ExpirationRuleID;
  // Set by a streaming listing on its last item when it fails.
  vorerero::Error Err;
};

}  // namespace s3client
