// azureToObjectError: Blob service failures as object-layer errors.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace vorerero::cmd::azure {

// bucket and object name the failed operation ("" when it has none).
// accountHost: the account's own Azure host; a name-resolution failure of
// that host means a wrong account (the credentials error), elsewhere it is
// a network error the health check sees.
Error azureToObjectError(const Error& err, std::string_view bucket = {}, std::string_view object = {},
                         std::string_view accountHost = {});

}  // namespace vorerero::cmd::azure
