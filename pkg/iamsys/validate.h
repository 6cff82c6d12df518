// The argument checks of the IAM operations: each takes the text and a
// required flag and answers 0 or the code of the first rule it breaks
// (empty and required, then length in bytes, then content). An empty
// optional argument passes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/iamsys/errors.h"

namespace vorerero::iamsys {

struct Tag {
  std::string Key;
  std::string Value;
  // A position the client skipped.
  bool empty() const { return Key.empty() && Value.empty(); }
};

APIErrorCode validateUserNameTypeArgument(std::string_view v, bool required);
APIErrorCode validateGroupNameTypeArgument(std::string_view v, bool required);
APIErrorCode validatePolicyNameTypeArgument(std::string_view v, bool required);
APIErrorCode validatePolicyArnTypeArgument(std::string_view v, bool required);
APIErrorCode validateAccessKeyIDTypeArgument(std::string_view v, bool required);
APIErrorCode validatePasswordTypeArgument(std::string_view v, bool required);
APIErrorCode validateNewPasswordTypeArgument(std::string_view v, bool required);
APIErrorCode validateOldPasswordTypeArgument(std::string_view v, bool required);
APIErrorCode validatePolicyDocumentTypeArgument(std::string_view v, bool required);
APIErrorCode validatePathTypeArgument(std::string_view v, bool required);
APIErrorCode validatePathPrefixTypeArgument(std::string_view v, bool required);
APIErrorCode validatePolicyPathTypeArgument(std::string_view v, bool required);
APIErrorCode validatePolicyVersionIDTypeArgument(std::string_view v, bool required);
APIErrorCode validateTagListTypeArgument(const std::vector<Tag>& tags, bool required);
APIErrorCode validateTagKeyListTypeArgument(const std::vector<std::string>& keys, bool required);
APIErrorCode validateTagKey(std::string_view v, bool required);
APIErrorCode validateTagValue(std::string_view v, bool required);

// The checks of paged listings: Marker at most 320 bytes (33), MaxItems 0
// or 1 to 1000 (47).
APIErrorCode validateMarker(std::string_view marker);
APIErrorCode validateMaxItems(int64_t maxItems);

}  // namespace vorerero::iamsys
