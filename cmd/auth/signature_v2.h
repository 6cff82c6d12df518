// Verification of AWS Signature Version 2 requests: the "Authorization:
// AWS key:signature" header and the presigned query (AWSAccessKeyId,
// Signature, Expires).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/auth/credential_context.h"
#include "cmd/errors/api_errors.h"
#include "pkg/http/request.h"

namespace vorerero::cmd {

// The query keys that take part in the canonical resource, in byte order.
extern const std::vector<std::string_view> signedSubresourcesV2;

APIErrorCode isReqAuthenticatedV2(const http::Request& r);
APIErrorCode doesSignV2Match(const http::Request& r);
// now: the server clock, read when left zero.
APIErrorCode doesPresignV2SignatureMatch(const http::Request& r, std::chrono::system_clock::time_point now = {});
struct v2AuthHeader {
  auth::Credentials cred;
  APIErrorCode code = ErrNone;
};
v2AuthHeader validateV2AuthHeader(const http::Request& r);
keyCheck getReqAccessKeyV2(const http::Request& r);

// Query pieces split at "&", each decoded as a URL query component.
Result<std::vector<std::string>> unescapeQueries(std::string_view encodedQuery);
std::string getStringToSignV2(std::string_view method, std::string_view encodedResource, std::string_view encodedQuery,
                              const http::Header& headers, std::string_view expires);
std::string canonicalizedAmzHeadersV2(const http::Header& headers);
std::string canonicalizedResourceV2(std::string_view encodedResource, std::string_view encodedQuery);
std::string calculateSignatureV2(std::string_view stringToSign, std::string_view secret);
std::string signatureV2(const auth::Credentials& cred, std::string_view method, std::string_view encodedResource,
                        std::string_view encodedQuery, const http::Header& headers);
std::string preSignatureV2(const auth::Credentials& cred, std::string_view method, std::string_view encodedResource,
                           std::string_view encodedQuery, const http::Header& headers, std::string_view expires);
bool compareSignatureV2(std::string_view sent, std::string_view expected);

}  // namespace vorerero::cmd
