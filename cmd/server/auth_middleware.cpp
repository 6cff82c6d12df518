/*
 * Turns requests away by their authentication type alone, before the wrapped handler sees them.
 * Both wrappers ask getRequestAuthType and either answer with an S3 error or pass the request on
 * unchanged. They differ on authTypeQueryAction: setVorereroAuthHandler refuses it and
 * setAuthHandler lets it pass, so such a request reaches the inner handler only where the first is
 * not in the chain.
 */
#include "cmd/server/auth_middleware.h"

#include "cmd/api_error_response.h"
#include "cmd/api_error_values.h"
#include "cmd/logger/logger.h"
#include "cmd/request_checks.h"
#include "cmd/server/auth_type.h"

namespace vorerero::cmd {

namespace {

void answer(http::ResponseWriter& w, const http::Request& r, APIErrorCode code) {
  writeErrorResponse(Context::Background(), w, getAPIError(code), r.URL, guessIsBrowserReq(&r));
}

}  // namespace

http::Handler setVorereroAuthHandler(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    switch (getRequestAuthType(r)) {
      case authTypePostPolicy:
        logger::LogIf(r.Ctx, errSignatureMismatch);
        return answer(w, r, ErrMethodNotAllowed);
      case authTypeUnknown:
      case authTypeQueryAction:
        logger::LogIf(r.Ctx, errSignatureMismatch);
        return answer(w, r, ErrAccessDenied);
      default:
        break;
    }
    next(w, r);
  };
}

http::Handler setAuthHandler(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    auto t = getRequestAuthType(r);
    // Tokens and Action queries are named apart from the supported S3 types, since without them
    // they would get ErrSignatureVersionNotSupported.
    if (isSupportedS3AuthType(t) || t == authTypeJWT || t == authTypeQueryAction) return next(w, r);
    answer(w, r, ErrSignatureVersionNotSupported);
  };
}

}  // namespace vorerero::cmd
