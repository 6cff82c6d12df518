// How a request authenticates, told from its headers and query alone.
#pragma once

#include <cstdint>
#include <set>

#include "pkg/http/request.h"

namespace vorerero::cmd {

enum authType : int {
  authTypeUnknown = 0,
  authTypeAnonymous = 1,
  authTypePresigned = 2,
  authTypePresignedV2 = 3,
  authTypePostPolicy = 4,
  authTypeStreamingSigned = 5,
  authTypeSigned = 6,
  authTypeSignedV2 = 7,
  authTypeJWT = 8,
  authTypeQueryAction = 9,
};

// The exported form: 9 reads as 0.
using AuthType = int;

bool isRequestSignatureV2(const http::Request& r);
bool isRequestPresignedSignatureV2(const http::Request& r);
bool isRequestSignStreamingV4(const http::Request& r);
bool isRequestSignatureV4(const http::Request& r);
bool isRequestPresignedSignatureV4(const http::Request& r);
bool isRequestJWT(const http::Request& r);
bool isRequestPostPolicySignatureV4(const http::Request& r);

// The aws-chunked form a PUT's X-Amz-Content-Sha256 names: the streaming
// signature's chunks, the same followed by a signed trailer, or unsigned
// chunks followed by an unsigned trailer (under a header signature).
enum class chunkedForm { none, signedChunks, signedChunksTrailer, unsignedChunksTrailer };
chunkedForm getChunkedForm(const http::Request& r);

// The first of these that holds: V2 header, presigned V2, streaming V4 PUT,
// V4 header, presigned V4, bearer token, POST form upload, "Action" query,
// any "Authorization" header (unknown), else anonymous.
authType getRequestAuthType(const http::Request& r);
AuthType GetRequestAuthType(const http::Request& r);
AuthType fromDezodAuthType(authType t);
// The kinds the signature check passes on: anonymous, presigned V4 and V2,
// POST policy, streaming V4, V4, V2. Console tokens and unknown schemes are
// not S3 requests.
inline const std::set<authType> supportedAuthTypes = {
    authTypeAnonymous,       authTypePresigned, authTypePresignedV2, authTypePostPolicy,
    authTypeStreamingSigned, authTypeSigned,    authTypeSignedV2,
};
bool isSupportedS3AuthType(authType t);

// A V4 header-signed request whose credential scope names the service
// "iam": an IAM query request.
bool IsIamRequest(const http::Request& r);

}  // namespace vorerero::cmd
