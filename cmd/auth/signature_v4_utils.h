// The signing helpers of Signature Version 4 (canonical request, scope,
// string to sign, signing key), the signed headers of a request and its
// payload hash.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/auth/signature_v4_parser.h"
#include "cmd/errors/api_errors.h"
#include "pkg/http/request.h"

namespace vorerero::cmd {

// The lower-case hex SHA-256 of nothing.
inline constexpr std::string_view emptySHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr std::string_view unsignedPayload = "UNSIGNED-PAYLOAD";
inline constexpr std::string_view streamingContentSHA256 = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD";
inline constexpr std::string_view streamingContentSHA256Trailer = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER";
inline constexpr std::string_view streamingUnsignedPayloadTrailer = "STREAMING-UNSIGNED-PAYLOAD-TRAILER";

std::string sumHMAC(std::string_view key, std::string_view data);
// Trims the text and folds every inner run of white space into one blank.
std::string signV4TrimAll(std::string_view s);
std::string getCanonicalHeaders(const http::Header& signedHeaders);
std::string getSignedHeaders(const http::Header& signedHeaders);
// queryStr: the encoded query, whose "+" are written "%20"; urlPath: the
// decoded path.
std::string getCanonicalRequest(const http::Header& extractedSignedHeaders, std::string_view payload,
                                std::string_view queryStr, std::string_view urlPath, std::string_view method);
// The scope with the service "s3".
std::string getScope(timePoint t, std::string_view region);
std::string getStringToSign(std::string_view canonicalRequest, timePoint t, std::string_view scope);
std::string getSigningKey(std::string_view secretKey, timePoint t, std::string_view region, std::string_view service);
std::string getSignature(std::string_view signingKey, std::string_view stringToSign);

// Query values as "k=v&k=v": keys in byte order, the values of a key in
// the order sent, both escaped as a URL query (a blank as "+").
std::string encodeQueryValues(const http::Values& v);

// The headers that take part in the signature; 69 when "host" is not
// signed or a signed header is missing.
struct extractedHeaders {
  http::Header headers;
  APIErrorCode code = ErrNone;
};
extractedHeaders extractSignedHeaders(const std::vector<std::string>& signedHeaders, const http::Request& r);

// The payload hash the signature covers.
std::string getContentSha256Cksum(http::Request& r, std::string_view service);
// True when the payload is not to be checked against a hash.
bool skipContentSha256Cksum(const http::Request& r);

// The most of an IAM query request's body that is held in memory to be
// hashed; the forms of that API are far smaller.
inline constexpr size_t maxIamRequestBodySize = size_t{3} * 1024 * 1024;

// The body's lower-case hex SHA-256; the body is put back as an in-memory
// copy. A read failure keeps what was read; a body longer than
// maxIamRequestBodySize is cut there, for the hash and the handler alike,
// so a client cannot make the server hold an unbounded body.
std::string bodyChecksum(http::Request& r);

}  // namespace vorerero::cmd
