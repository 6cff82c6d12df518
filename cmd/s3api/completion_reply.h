// The reply of a multipart completion, before or after keep-alive
// whitespace has gone out.
#pragma once

#include <string>

#include "cmd/object_info.h"
#include "cmd/s3api/keep_alive.h"
#include "pkg/base/context.h"
#include "pkg/http/request.h"

namespace vorerero::cmd {

// Without whitespace: the error with its own status, or 200 with the
// declaration and the CompleteMultipartUploadResult. After whitespace
// (headerWritten) the 200 stands and the document follows without a second
// declaration; an error is an Error document carrying ctx's bucket and key.
void writeCompletionReply(const Context& ctx, whiteSpaceWriter& w, const http::Request& r, bool headerWritten,
                          const Result<ObjectInfo>& done, const std::string& bucket, const std::string& object);

}  // namespace vorerero::cmd
