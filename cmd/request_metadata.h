// Object metadata taken from a request: the supported standard headers
// (stored under lower-case names) and user metadata ("X-Amz-Meta-",
// "X-Vorerero-Meta-", stored under the key as sent), from the query and the
// headers; and the metadata of a server-side copy.
//
// Stored metadata goes back out as response headers, so a key that is no
// valid header field name is not taken and control characters are stripped
// from values.
#pragma once

#include <map>
#include <string>

#include "cmd/http_header.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/http/request.h"

namespace vorerero::cmd {

inline constexpr std::string_view defaultContentType = "application/octet-stream";

// The metadata of r: the query first, then the headers (which win under the
// same key); "content-type" defaults to application/octet-stream.
Result<Metadata> extractMetadata(const Context& ctx, const http::Request& r);

// Fills metadata from src; errBadArguments (logged) for no src.
Error extractMetadataFromMap(const Context& ctx, const http::Values* src, Metadata& metadata);
Error extractMetadataFromMap(const Context& ctx, const http::Header* src, Metadata& metadata);

// No "X-Amz-Metadata-Directive", or exactly "COPY" or "REPLACE".
bool isMetadataDirectiveValid(const http::Header& h);

// The source's metadata without its server-side encryption entries (the
// request's and the internal ones of a stored SSE-C object), or,
// for the directive "REPLACE", the request's own metadata instead.
Result<Metadata> getCpObjMetadataFromHeader(const Context& ctx, const http::Request& r, const Metadata& srcMeta);

}  // namespace vorerero::cmd
