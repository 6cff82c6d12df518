// What every S3 handler shares: the authorization step with the caller's
// auth type, the request id, the code of an upstream S3 error reply, and
// the object-layer chains built per request.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/auth/auth_type.h"
#include "cmd/errors/api_errors.h"
#include "cmd/middleware_layer.h"
#include "cmd/s3api/handlers.h"
#include "pkg/conf/records.h"
#include "pkg/http/request.h"

namespace vorerero::cmd {

// checkRequestAuthType, and on success the request's auth type; auth type
// 0 with the refusal's code otherwise.
std::pair<AuthType, APIErrorCode> authRequest(const Context& ctx, http::Request& r, std::string_view action,
                                              const std::string& bucket, const std::string& object);

// The request id the handler chain stored; empty when there is none.
std::string getRequestID(const http::Request& r);

// The reply of a failed lower-layer call: the error as its S3 code, found
// without the request's information, as every handler maps the errors of
// the facade, the readers and the chains.
void writeErrorOf(http::ResponseWriter& w, const http::Request& r, const Error& err);

// The code of a row whose code word is that of err when err is the S3
// client's error reply; ErrInternalError otherwise.
APIErrorCode errorResponseToAPIError(const Error& err);

// The object write chain: registry, then (encryption,) then the
// write-back cache router. Every write lands in the write-back cache.
Result<std::shared_ptr<MiddlewareLayer>> newObjectWriteChain(const Context& ctx, const s3Services& s);

// The object read chain: registry, then (encryption,) then the read cache
// when withReadCache and withReadCacheMiddleware add it, then the segment
// lookup.
Result<std::shared_ptr<MiddlewareLayer>> newObjectReadChain(const Context& ctx, const s3Services& s,
                                                            const conf::VirtualBucket& vb, bool withReadCache);

// The registry alone: object information, deletes and listings.
Result<std::shared_ptr<MiddlewareLayer>> newRegistryLayer(const s3Services& s);

// The registry directly over the write-back cache router, without the
// encryption layer: an abort moves no object data.
Result<std::shared_ptr<MiddlewareLayer>> newMultipartAbortChain(const Context& ctx, const s3Services& s);

// next, or the read-cache middleware over next when the switch is on, the
// bucket caches and the read-cache router and region can be had.
std::shared_ptr<MiddlewareLayer> withReadCacheMiddleware(const Context& ctx, const s3Services& s,
                                                         const conf::VirtualBucket& vb,
                                                         std::shared_ptr<MiddlewareLayer> next);

}  // namespace vorerero::cmd
