// The conditional-request checks of GET, HEAD and copies: a failed
// condition ends the request with 304 or 412 PreconditionFailed, carrying
// the object's Last-Modified and ETag. Dates are read only in the form
// "Mon, 02 Jan 2006 15:04:05 GMT"; another form disables its condition.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/object_info.h"
#include "cmd/object_options.h"
#include "pkg/base/context.h"
#include "pkg/http/request.h"

namespace vorerero::cmd {

// GET and HEAD: If-Modified-Since, If-Unmodified-Since, If-Match,
// If-None-Match in that order. True when a reply was written and the
// handler must stop. Objects without a modification time are not checked.
bool checkPreconditions(const Context& ctx, http::ResponseWriter& w, const http::Request& r, const ObjectInfo& objInfo);

// PUT with a copy source: the x-amz-copy-source-if-* headers against the
// source; true when the 412 reply was written. encETag is not used.
bool checkCopyObjectPreconditions(const Context& ctx, http::ResponseWriter& w, const http::Request& r,
                                  const ObjectInfo& objInfo, const std::string& encETag);
bool checkCopyObjectPartPreconditions(const Context& ctx, http::ResponseWriter& w, const http::Request& r,
                                      const ObjectInfo& objInfo, const std::string& encETag);

// The copy-source conditions of r as the precondition test of the
// source's read (ObjectOptions::CheckCopyPrecondFn), so that they are
// checked on the version the copy reads. They compare what a GET of the
// source shows: an encrypted source's stored ETag (encETag) when a store
// hands it, for the SSE-C rule below. The information of a version that
// fails them is kept in *failed, for writeCopyPreconditionFailed. Only a
// PUT is tested, as checkCopyObjectPreconditions does.
CheckCopyPreconditionFn copyPreconditionTest(const http::Request& r, std::shared_ptr<std::optional<ObjectInfo>> failed);
// The 412 reply for a copy whose source failed its conditions.
void writeCopyPreconditionFailed(const Context& ctx, http::ResponseWriter& w, const http::Request& r,
                                 const ObjectInfo& failed);

// True when a copy-source condition fails; writes nothing. With the SSE-C
// copy headers present the ETag tests use the last 32 characters of the
// source ETag (the whole ETag when it is shorter).
bool CheckCopyObjectPreconditionHeaders(const ObjectInfo& objInfo, const http::Header& h);

// True when objTime is later than givenTime plus one second.
bool ifModifiedSince(Time objTime, Time givenTime);

// One leading and one trailing double quote removed, each when present.
std::string canonicalizeETag(std::string_view etag);
// Equal after canonicalizeETag, byte for byte ("*" and lists are plain text).
bool isETagEqual(std::string_view left, std::string_view right);

}  // namespace vorerero::cmd
