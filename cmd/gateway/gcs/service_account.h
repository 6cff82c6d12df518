// A service-account key file and the access tokens it earns: the OAuth2
// JWT-bearer grant, signed RS256 and sent to the key file's token_uri.
// Tokens are cached and renewed before they expire. Neither the key nor a
// token is ever part of an error text.
//
// Thread safety: TokenSource is safe for concurrent use; one renewal runs
// at a time and the others wait for it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "s3client/pkg/http/request.h"

namespace vorerero::cmd::gcs {

inline constexpr std::string_view kFullControlScope = "https://www.googleapis.com/auth/devstorage.full_control";
inline constexpr std::string_view kDefaultTokenURI = "https://oauth2.googleapis.com/token";

struct ServiceAccountKey {
  std::string ProjectID;
  std::string ClientEmail;
  std::string PrivateKeyID;
  std::string PrivateKey;  // PEM
  std::string TokenURI;
};

// Fails on text that is not a JSON object (the key itself is read only
// when a token is first needed).
Result<ServiceAccountKey> ParseServiceAccountKey(std::string_view json);

// The signed assertion of the grant: header.claims.signature, each
// base64url without padding. Fails with "private key should be a PEM or
// plain PKCS1 or PKCS8" when the key does not load.
Result<std::string> SignJWT(const ServiceAccountKey& key, std::string_view scope, int64_t issuedAt);

class TokenSource {
 public:
  TokenSource(ServiceAccountKey key, std::string scope, std::shared_ptr<s3client::http::RoundTripper> transport);

  // A token valid for a while yet. A refused grant fails with
  // "oauth2: cannot fetch token: <status>" and the reply's error word.
  Result<std::string> Token(const Context& ctx);

 private:
  Result<std::string> fetch(const Context& ctx, std::chrono::system_clock::time_point& renewAt);

  const ServiceAccountKey key_;
  const std::string scope_;
  const std::shared_ptr<s3client::http::RoundTripper> transport_;
  std::mutex mu_;  // guards token_ and renewAt_, and serialises renewals
  std::string token_;
  std::chrono::system_clock::time_point renewAt_;
};

}  // namespace vorerero::cmd::gcs
