// Verification of AWS Signature Version 4 requests, header-signed and
// presigned. The payload hash is not compared with the body here: the
// handlers' verifying readers do that.
#pragma once

#include <string_view>

#include "cmd/auth/credential_context.h"
#include "cmd/auth/signature_v4_parser.h"
#include "cmd/errors/api_errors.h"
#include "pkg/base/context.h"
#include "pkg/http/request.h"

namespace vorerero::cmd {

APIErrorCode isReqAuthenticated(const Context& ctx, http::Request& r, std::string_view region,
                                std::string_view service);
APIErrorCode reqSignatureV4Verify(http::Request& r, std::string_view region, std::string_view service);
APIErrorCode doesSignatureMatch(std::string_view hashedPayload, const http::Request& r, std::string_view region,
                                std::string_view service);
// now: the server clock, read when left zero.
APIErrorCode doesPresignedSignatureMatch(std::string_view hashedPayload, const http::Request& r,
                                         std::string_view region, std::string_view service, timePoint now = {});
// The credentials the request's verified signature names.
keyCheck getReqAccessKeyV4(const http::Request& r, std::string_view region, std::string_view service);

// Signatures compared in constant time.
bool compareSignatureV4(std::string_view a, std::string_view b);

}  // namespace vorerero::cmd
