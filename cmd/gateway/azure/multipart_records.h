// The Azure gateway's multipart records under the hidden prefix: their
// names and their JSON forms, which stored uploads rely on.
//
//   vorerero.sys.tmp/multipart/v1/<upload id>.<sha256 hex of object>/azure.json
//   vorerero.sys.tmp/multipart/v1/<upload id>.<sha256 hex of object>/<part number>
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cmd/http_header.h"
#include "pkg/base/error.h"

namespace vorerero::cmd::azure {

// {"name": object, "metadata": {...} or null}, metadata keys in byte order.
struct azureMultipartMetadata {
  std::string Name;
  cmd::Metadata Metadata;
};

// {"version": "1", "Size": n, "blockIDs": [...] or null, "etag": "..."}.
struct partMetadataV1 {
  std::string Version = "1";
  int64_t Size = 0;
  std::vector<std::string> BlockIDs;
  std::string ETag;
};

// 16 lower-case hex digits of 8 random bytes.
Result<std::string> getAzureUploadID();
// MalformedUploadID unless 16 hex digits (either case).
Error checkAzureUploadID(const std::string& uploadID);
std::string getAzureMetadataPartPrefix(const std::string& uploadID, const std::string& object);
std::string getAzureMetadataObjectName(const std::string& object, const std::string& uploadID);
std::string getAzureMetadataPartName(const std::string& object, const std::string& uploadID, int64_t partNumber);
// The part number of a part record's name (> 0).
Result<int64_t> parseAzurePart(const std::string& name, const std::string& partPrefix);

std::string encodeUploadRecord(const azureMultipartMetadata& m);
Result<azureMultipartMetadata> decodeUploadRecord(const std::string& json);
std::string encodePartRecord(const partMetadataV1& p);
Result<partMetadataV1> decodePartRecord(const std::string& json);

}  // namespace vorerero::cmd::azure
