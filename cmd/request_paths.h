// Bucket, object and version id from request and copy-source paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace vorerero::cmd {

struct BucketObjectVersion {
  std::string bucket, object, versionID;
};

// A copy source "/bucket/key?versionId=v": one leading "/" dropped, the
// bucket up to the first "/", the object up to the first "?versionId=" and
// the version id up to a second one (or the end).
BucketObjectVersion path2BucketAndObject(std::string_view path);

struct BucketObject {
  std::string bucket, object;
};
// One leading "/" dropped, split at the first "/".
BucketObject urlPath2BucketObjectName(std::string_view path);

// The resource path version 2 signatures sign: the request path unchanged
// (no virtual-host domains are configured).
Result<std::string> getResource(std::string_view path, std::string_view host, const std::vector<std::string>& domains);

}  // namespace vorerero::cmd
