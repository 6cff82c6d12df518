// ETag rules. A single-part ETag is the lower-case hex MD5 of the content; a
// multipart ETag is the hex MD5 of the concatenated raw part MD5s, "-" and
// the number of parts, as S3 clients compute it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/crypto/object_key.h"
#include "cmd/object_info.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace vorerero::cmd {

// The raw 16-byte MD5 of data.
std::string getMD5Sum(std::string_view data);
// The 32-character lower-case hex MD5 of data.
std::string getMD5Hash(std::string_view data);

// The multipart ETag of parts, in the order given. A part ETag that is not
// plain hex (quotes included) fails the call; the failure is also logged.
Result<std::string> getCompleteMultipartMD5(const Context& ctx, const std::vector<CompletePart>& parts);

// Strips one leading and one trailing double quote and appends "-1" unless
// the text already ends with "-1".
std::string ToS3ETag(std::string_view etag);

// A new random (version 4) UUID in canonical form.
std::string mustGetUUID();

// An ETag for an object whose content MD5 is unknown: 32 hex digits, "-1".
std::string GenETag();

// md5 unchanged when key is all zero bytes, else sealed with the key.
Result<std::string> sealETag(const crypto::ObjectKey& key, std::string_view md5);

}  // namespace vorerero::cmd
