// Stand-ins for the S3 layer's path, name and argument helpers until they
// land in package cmd; the declarations match cmd's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "cmd/object_layer.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace vorerero::cmd::fs {

// The other two names are paths below this bucket, so they contain a slash and pass
// IsValidBucketName only because it lists all three explicitly.
inline constexpr std::string_view dezodMetaBucket = ".vorerero.sys";
inline constexpr std::string_view dezodMetaMultipartBucket = ".vorerero.sys/multipart";
inline constexpr std::string_view dezodMetaTmpBucket = ".vorerero.sys/tmp";

// The views are read only during the call and the result owns its text, so temporaries may be
// passed as elements.
std::string pathJoin(std::initializer_list<std::string_view> elements);
std::string cleanPath(std::string_view path);

bool IsValidBucketName(std::string_view bucket);
bool IsValidObjectName(std::string_view object);
bool IsValidObjectPrefix(std::string_view prefix);
bool hasPrefix(std::string_view s, std::string_view prefix);
// True means the entry must be refused, the opposite sense of the IsValid functions above.
bool isReservedOrInvalidBucket(std::string_view bucketEntry, bool strict);
// Strict mode allows lower-case letters, digits, dots and hyphens; relaxed mode adds upper-case
// letters, underscores and colons.
Error checkBucketNameCommon(std::string_view bucket, bool strict);

// Looks at the names only and does not ask a layer whether the bucket exists, unlike the checks
// below that take an ObjectLayer.
Error checkBucketAndObjectNames(const Context& ctx, const std::string& bucket, const std::string& object);
Error checkListObjsArgs(const Context& ctx, const std::string& bucket, const std::string& prefix,
                        const std::string& marker, const std::string& delimiter, ObjectLayer& obj);
Error checkListMultipartArgs(const Context& ctx, const std::string& bucket, const std::string& prefix,
                             const std::string& keyMarker, const std::string& uploadIDMarker,
                             const std::string& delimiter, ObjectLayer& obj);
Error checkObjectArgs(const Context& ctx, const std::string& bucket, const std::string& object, ObjectLayer& obj);
Error checkPutObjectArgs(const Context& ctx, const std::string& bucket, const std::string& object, ObjectLayer& obj,
                         int64_t size);

std::map<std::string, std::string> cleanMetadataKeys(const std::map<std::string, std::string>& metadata,
                                                     std::span<const std::string_view> keyNames);
// A system_clock time point carries no zone; UTC comes in when it is formatted, as
// formatRFC3339Nano does.
inline std::chrono::system_clock::time_point UTCNow() { return std::chrono::system_clock::now(); }

void deleteBucketMetadata(const Context& ctx, const std::string& bucket, ObjectLayer& objAPI);

}  // namespace vorerero::cmd::fs
