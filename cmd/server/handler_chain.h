// The middlewares of the handler chain, each a constructor that takes the
// next handler and returns the wrapping one, and the request predicates
// they share. The chain holds no per-request state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/errors/api_errors.h"
#include "pkg/base/error.h"
#include "pkg/http/request.h"

namespace vorerero::cmd {

inline constexpr int64_t maxRequestBodySize = int64_t{5} * 1024 * 1024 * 1024 * 1024 + int64_t{64} * 1024 * 1024;
inline constexpr size_t maxRequestHeaderSize = 8192;
inline constexpr size_t maxUserMetadataSize = 2048;
inline constexpr std::chrono::minutes maxClockSkew{15};
inline constexpr std::string_view consolePathPrefix = "/vorerero";

using Middleware = std::function<http::Handler(http::Handler)>;

// Wraps h in every constructor in list order: the first is the innermost.
http::Handler registerHandlers(http::Handler h, const std::vector<Middleware>& constructors);

// What the chain asks of the rest of the system.
struct ChainDeps {
  // The stored S3-API switch.
  std::function<Result<bool>(const Context&)> S3ApiEnabled;
  // Called after each request with its status and duration in seconds.
  std::function<void(const http::Request&, int status, double seconds)> UpdateStats;
};

http::Handler setS3ApiDisabledHandler(http::Handler next, ChainDeps deps);
http::Handler setHTTPStatsHandler(http::Handler next, ChainDeps deps);
// Reads of the body past maxBodySize fail (errContentLengthTooLarge).
http::Handler setRequestSizeLimitHandler(http::Handler next, int64_t maxBodySize = maxRequestBodySize);
http::Handler setRequestHeaderSizeLimitHandler(http::Handler next);
http::Handler setCrossDomainPolicy(http::Handler next);
http::Handler setBrowserRedirectHandler(http::Handler next);
http::Handler setReservedBucketHandler(http::Handler next);
http::Handler setBrowserCacheControlHandler(http::Handler next);
http::Handler setTimeValidityHandler(http::Handler next);
http::Handler setCorsHandler(http::Handler next);
http::Handler setVorereroIgnoreResourcesHandler(http::Handler next);

bool guessIsHealthCheckReq(const http::Request& r);
bool guessIsMetricsReq(const http::Request& r);
std::string getRedirectLocation(std::string_view path);
bool isHTTPHeaderSizeTooLarge(const http::Header& h);
bool ignoreNotImplementedVorereroResources(const http::Request& r);

struct parsedDate {
  std::chrono::system_clock::time_point time;
  APIErrorCode code = ErrNone;
};
parsedDate parseAmzDate(std::string_view text);
parsedDate parseAmzDateHeader(const http::Request& r);

// The fixed document of "/crossdomain.xml".
extern const std::string_view crossDomainXML;

// Every request is answered with the S3 error code (for the handlers of
// subsystems not built yet).
http::Handler notImplementedHandler();

}  // namespace vorerero::cmd
