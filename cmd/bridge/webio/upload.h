// The web console's upload: PUT /vorerero/upload/{bucket}/{object} with the
// console login token as Bearer token and the object as the raw body of a
// declared length, written like an S3 PUT (registry, encryption, write-back
// cache), stored as application/octet-stream.
#pragma once

#include <memory>

#include "cmd/s3api/handlers.h"
#include "pkg/http/request.h"

namespace vorerero::bridge::webio {

http::Handler NewUploadHandler(std::shared_ptr<const cmd::vorereroHandlers> h);

}  // namespace vorerero::bridge::webio
