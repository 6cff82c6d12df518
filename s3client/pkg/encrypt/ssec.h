// The customer-key kind of server-side encryption (SSE-C): the request
// carries the 256-bit key and its digest.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "s3client/pkg/encrypt/server_side.h"

namespace s3client::encrypt {

// REQUIRES nothing: a key that is not 32 bytes is refused.
vorerero::Result<std::shared_ptr<ServerSide>> NewSSEC(std::string_view key);

}  // namespace s3client::encrypt
