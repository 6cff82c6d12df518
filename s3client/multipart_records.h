// Records of multipart uploads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "s3client/object_info.h"

namespace s3client {

// Largest part of a multipart upload (5 GiB).
inline constexpr int64_t kMaxPartSize = int64_t{5} << 30;

struct InitiateMultipartUploadResult {
  std::string Bucket;
  std::string Key;
  std::string UploadID;
  http::Header ResponseHeader;
};

struct CompletePart {
  int64_t PartNumber = 0;
  std::string ETag;
};

struct CompleteMultipartUpload {
  std::vector<CompletePart> Parts;  // in the order they are sent
};

struct CompleteMultipartUploadResult {
  std::string Location;
  std::string Bucket;
  std::string Key;
  std::string ETag;
  http::Header ResponseHeader;
};

struct ObjectPart {
  int64_t PartNumber = 0;
  Time LastModified{};
  std::string ETag;  // without surrounding quotes
  int64_t Size = 0;
  http::Header ResponseHeader;
};

}  // namespace s3client
