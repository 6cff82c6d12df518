#include "cmd/auth/auth_type.h"

#include <string_view>

#include "cmd/auth/signature_v4_parser.h"
#include "cmd/auth/text.h"

namespace vorerero::cmd {

namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool queryHas(const http::Request& r, std::string_view key) { return http::ValuesHas(r.URL.Query(), key); }

}  // namespace

bool isRequestSignatureV2(const http::Request& r) {
  auto a = http::HeaderGet(r.Header, "Authorization");
  return startsWith(a, "AWS") && !startsWith(a, "AWS4-HMAC-SHA256");
}

bool isRequestPresignedSignatureV2(const http::Request& r) { return queryHas(r, "AWSAccessKeyId"); }

chunkedForm getChunkedForm(const http::Request& r) {
  if (r.Method != "PUT") return chunkedForm::none;
  const std::string mode = http::HeaderGet(r.Header, "X-Amz-Content-Sha256");
  if (mode == "STREAMING-AWS4-HMAC-SHA256-PAYLOAD") return chunkedForm::signedChunks;
  if (mode == "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER") return chunkedForm::signedChunksTrailer;
  if (mode == "STREAMING-UNSIGNED-PAYLOAD-TRAILER") return chunkedForm::unsignedChunksTrailer;
  return chunkedForm::none;
}

bool isRequestSignStreamingV4(const http::Request& r) {
  chunkedForm f = getChunkedForm(r);
  return f == chunkedForm::signedChunks || f == chunkedForm::signedChunksTrailer;
}

bool isRequestSignatureV4(const http::Request& r) {
  return startsWith(http::HeaderGet(r.Header, "Authorization"), "AWS4-HMAC-SHA256");
}

bool isRequestPresignedSignatureV4(const http::Request& r) { return queryHas(r, "X-Amz-Credential"); }

bool isRequestJWT(const http::Request& r) { return startsWith(http::HeaderGet(r.Header, "Authorization"), "Bearer"); }

bool isRequestPostPolicySignatureV4(const http::Request& r) {
  return http::HeaderGet(r.Header, "Content-Type").find("multipart/form-data") != std::string::npos &&
         r.Method == "POST";
}

authType getRequestAuthType(const http::Request& r) {
  if (isRequestSignatureV2(r)) return authTypeSignedV2;
  if (isRequestPresignedSignatureV2(r)) return authTypePresignedV2;
  if (isRequestSignStreamingV4(r)) return authTypeStreamingSigned;
  if (isRequestSignatureV4(r)) return authTypeSigned;
  if (isRequestPresignedSignatureV4(r)) return authTypePresigned;
  if (isRequestJWT(r)) return authTypeJWT;
  if (isRequestPostPolicySignatureV4(r)) return authTypePostPolicy;
  if (queryHas(r, "Action")) return authTypeQueryAction;
  if (r.Header.find("Authorization") != r.Header.end()) return authTypeUnknown;
  return authTypeAnonymous;
}

AuthType fromDezodAuthType(authType t) { return t == authTypeQueryAction ? authTypeUnknown : t; }

AuthType GetRequestAuthType(const http::Request& r) { return fromDezodAuthType(getRequestAuthType(r)); }

bool isSupportedS3AuthType(authType t) { return supportedAuthTypes.contains(t); }

bool IsIamRequest(const http::Request& r) {
  if (getRequestAuthType(r) != authTypeSigned) return false;
  if (parseCredentialHeader("Credential=" + http::ValuesGet(r.URL.Query(), "X-Amz-Credential"), "", "iam").code ==
      ErrNone) {
    return true;
  }
  const std::string header = http::HeaderGet(r.Header, "Authorization");
  auto fields = authtext::split(authtext::trimSpace(std::string_view(header).substr(signV4Algorithm.size())), ',');
  return fields.size() == 3 && parseCredentialHeader(fields[0], "", "iam").code == ErrNone;
}

}  // namespace vorerero::cmd
