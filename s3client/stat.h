// What a failed object HEAD still tells.
#pragma once

#include "pkg/base/error.h"
#include "s3client/object_info.h"

namespace s3client {

// The version id and delete-marker flag that a failed StatObject or
// HeadObject reply carried (the rest empty), or nullptr for other errors.
// Lives as long as err.
const ObjectInfo* FailedHeadInfo(const vorerero::Error& err);
const ObjectInfo* FailedHeadInfo(const vorerero::Error&& err) = delete;

}  // namespace s3client
