// The two authentication rows of the handler chain: credential mapping
// (the request's access key resolved to credentials stored in the request
// context, the S3 signature verified, the signing region checked against
// the virtual regions) and the signature-type check.
#pragma once

#include <string>

#include "cmd/errors/api_errors.h"
#include "pkg/auth/credentials.h"
#include "pkg/base/context.h"
#include "pkg/http/request.h"

namespace vorerero::cmd {

// Both refuse a console token that does not verify with a bare 401, except
// on the console's RPC route (POST /vorerero/webrpc), which gets console
// tokens and headers of no known scheme unchecked: its methods answer them.
http::Handler setVorereroAuthHandler(http::Handler next);
http::Handler setAuthHandler(http::Handler next);

struct mappedCredential {
  auth::Credentials cred;
  APIErrorCode code = ErrNone;
};
mappedCredential getBridgeCredential(const Context& ctx, const http::Request& r);
mappedCredential mapCredential(const Context& ctx, const std::string& accessKey);

struct requestKey {
  std::string accessKey;
  APIErrorCode code = ErrNone;
};
requestKey getSignedV2RequestCred(const http::Request& r);
requestKey getPresignedV2RequestCred(const http::Request& r);
requestKey getSignedV4RequestCred(const http::Request& r);
requestKey getPresignedV4RequestCred(const http::Request& r);

// 16 to 128 bytes of ASCII letters, digits and "_".
bool validAccessKey(std::string_view key);

bool doesRequestRequireRegionValidation(const http::Request& r);
struct signingRegion {
  std::string region;
  APIErrorCode code = ErrNone;
};
signingRegion getRegionFromRequestSignature(const http::Request& r);

}  // namespace vorerero::cmd
