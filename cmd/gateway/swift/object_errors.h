// swiftToObjectError: the Swift client's failures as object-layer errors.
#pragma once

#include <string_view>

#include "pkg/base/error.h"

namespace vorerero::cmd::swift {

// bucket and object name the failed operation ("" when it has none); the
// object is used only with a bucket.
Error swiftToObjectError(const Error& err, std::string_view bucket = {}, std::string_view object = {});

}  // namespace vorerero::cmd::swift
