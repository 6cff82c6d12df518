// The response headers of S3 replies: the common ones, those describing an
// object, and the response-* overrides of a GET. Set with replace semantics
// under canonical names; text from requests or stored metadata is stripped
// of control characters, and a metadata key that is no valid field name is
// not sent, so no header can be injected.
#pragma once

#include "cmd/httprange.h"
#include "cmd/object_info.h"
#include "pkg/base/error.h"
#include "pkg/http/request.h"

namespace vorerero::cmd {

// Metadata keys with this prefix (any case) are never sent to clients.
inline constexpr std::string_view ReservedMetadataPrefix = "X-Vorerero-Internal-";

// "Server", "Accept-Ranges" and the removal of SSE-C customer keys.
void setCommonHeaders(http::ResponseWriter& w);

// The size of the object as a read shows it (the plaintext of an encrypted
// or compressed object): what a reply's Content-Length counts from.
Result<int64_t> objectReadSize(const ObjectInfo& objInfo);

// The headers of one object, for rs (nullptr: the whole object). Drops a
// "x-amz-storage-class" of "STANDARD" from objInfo.UserDefined (the caller
// sees it gone). Fails when the object's plaintext size is unknown or rs
// cannot be satisfied; the headers set before stay.
Error setObjectHeaders(http::ResponseWriter& w, ObjectInfo& objInfo, const HTTPRangeSpec* rs);

// The response-* query overrides (exact names), every value of each.
void setHeadGetRespHeaders(http::ResponseWriter& w, const http::Values& reqParams);

// Sets name to value after stripping the value's control characters; a
// name that is no valid field name is skipped.
void setHeaderFromUserText(http::Header& h, std::string_view name, std::string_view value);

}  // namespace vorerero::cmd
