// The translation between S3 metadata and Swift object headers, and the
// naming and ETag rules of the gateway's dynamic large objects.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/gateway/swift/connection.h"

namespace vorerero::cmd::swift {

// "X-Amz-Meta-*" as "X-Object-Meta-*", the content headers Swift stores,
// and "X-Storage-Policy"; every other key is dropped.
Headers s3ToSwiftMeta(const Metadata& userDefined);
// "X-Object-Meta-*" as "x-amz-meta-*", the content headers (with the
// length and the manifest), and "X-Storage-Policy".
Metadata swiftPropertiesToS3Meta(const Headers& h);

// The MD5 of the segments' decoded hashes, "-", and their number.
std::string largeObjectPartListToS3Etag(const std::vector<ObjectRecord>& segments);
// 58 letters and digits from the cryptographic random source.
std::string generateUploadID();
// "container/prefix" split at its first "/"; fails without one.
Result<std::pair<std::string, std::string>> objectManifestToBucketAndPrefix(std::string_view manifest);
// The segment of a part: "<upload id>/" and part - 1 as eight digits.
std::string partSegmentName(std::string_view uploadID, int64_t partNumber);

}  // namespace vorerero::cmd::swift
