// The customer-key kind of server-side encryption (SSE-C): the request
// carries the 256-bit key and its digest, either for its own object (ssec)
// or for the source object of a server-side copy (ssecCopy).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "s3client/pkg/encrypt/server_side.h"

namespace s3client::encrypt {

// REQUIRES nothing: a key that is not 32 bytes is refused.
vorerero::Result<std::shared_ptr<ServerSide>> NewSSEC(std::string_view key);

// The copy form of sse when it is the plain customer-key form; any other
// value (absent included) unchanged.
std::shared_ptr<const ServerSide> SSECopy(std::shared_ptr<const ServerSide> sse);
// The plain form of sse when it is the copy form; any other value unchanged.
std::shared_ptr<const ServerSide> SSE(std::shared_ptr<const ServerSide> sse);

}  // namespace s3client::encrypt
