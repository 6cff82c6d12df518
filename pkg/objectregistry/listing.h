// The pages that the registry's listings return.
#pragma once

#include <string>
#include <vector>

#include "pkg/objectregistry/records.h"

namespace vorerero::objectregistry {

struct ListObjectsResult {
  std::vector<ObjectInfo> Objects;
  std::vector<std::string> Prefixes;  // common prefixes, each with its delimiter
  bool IsTruncated = false;
  std::string NextMarker;  // the key of the page's last row when truncated
};

struct ListObjectVersionsResult : ListObjectsResult {
  std::string NextVersionIDMarker;  // "null" for the null version
};

struct ListMultipartUploadsResult {
  std::vector<MultipartUploadInfo> Uploads;  // without their parts
  std::vector<std::string> Prefixes;
  bool IsTruncated = false;
  std::string NextMarker;
  std::string NextUploadIDMarker;
};

}  // namespace vorerero::objectregistry
