// The web console's object download: GET /vorerero/download/{bucket}/{object}
// with the download token of a link issued for exactly that URL; access is
// decided for the token's issuer when the link is used.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cmd/s3api/handlers.h"
#include "pkg/http/request.h"

namespace vorerero::bridge::webio {

http::Handler NewDownloadHandler(std::shared_ptr<const cmd::vorereroHandlers> h);

// The name a browser saves an object as: its last path element (trailing
// "/" ignored; "/" for a name of slashes only, "." for an empty one).
std::string downloadName(std::string_view object);

// "attachment" with the name per RFC 6266: filename*=UTF-8''…
// percent-encoded, then filename="…" with quotes and backslashes escaped
// and control characters removed (non-ASCII bytes kept).
std::string contentDisposition(std::string_view name);

}  // namespace vorerero::bridge::webio
