// Upload options and the result of a single upload.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "pkg/base/io.h"
#include "s3client/object_info.h"
#include "s3client/pkg/encrypt/server_side.h"
#include "s3client/pkg/http/header.h"

namespace s3client {

using RetentionMode = std::string;
using LegalHoldStatus = std::string;

// A replication status to record; empty means none.
struct ReplicationStatus {
  std::string value;
  bool Empty() const { return value.empty(); }
};

struct PutObjectOptions {
  std::map<std::string, std::string> UserMetadata;
  std::map<std::string, std::string> UserTags;
  // Progress sink of PutObject and FPutObject: every byte sent is also read
  // from it, in the same amount (under a lock when parts go in parallel).
  vorerero::io::Reader* Progress = nullptr;
  std::string ContentType;
  std::string ContentEncoding;
  std::string ContentDisposition;
  std::string ContentLanguage;
  std::string CacheControl;
  RetentionMode Mode;
  Time RetainUntilDate{};
  std::shared_ptr<const encrypt::ServerSide> ServerSideEncryption;
  uint64_t NumThreads = 0;
  std::string StorageClass;
  std::string WebsiteRedirectLocation;
  uint64_t PartSize = 0;
  LegalHoldStatus LegalHold;
  bool SendContentMd5 = false;
  bool DisableMultipart = false;
  std::string ReplicationVersionID;
  std::string ReplicationETag;
  s3client::ReplicationStatus ReplicationStatus;
  Time ReplicationMTime{};
  // Sent verbatim, after all other headers.
  std::map<std::string, std::string> RawHeaders;

  // The request headers of an upload (put_object.cpp).
  http::Header Header() const;
  // Refuses metadata names and values, modes and legal-hold states that
  // cannot be sent (an InvalidArgument ErrorResponse).
  vorerero::Error validate() const;
};

struct UploadInfo {
  std::string Bucket;
  std::string Key;
  std::string ETag;  // without surrounding quotes
  int64_t Size = 0;
  Time LastModified{};
  std::string Location;
  std::string VersionID;
  Time Expiration{};
  std::string ExpirationRuleID;
};

}  // namespace s3client
