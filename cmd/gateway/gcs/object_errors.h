// gcsToObjectError: Cloud Storage failures as object-layer errors.
#pragma once

#include <string_view>

#include "pkg/base/error.h"

namespace vorerero::cmd::gcs {

// bucket, object and uploadID name the failed operation ("" when it has
// none). Errors that did not come from the service pass unchanged.
Error gcsToObjectError(const Error& err, std::string_view bucket = {}, std::string_view object = {},
                       std::string_view uploadID = {});

}  // namespace vorerero::cmd::gcs
