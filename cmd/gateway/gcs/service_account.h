// A service-account key file and the access tokens it earns: the OAuth2
// JWT-bearer grant, signed RS256 and sent to the key file's token_uri.
// Tokens are cached and renewed before they expire. Neither the key nor a
// token is ever part of an error text.
//
// Thread safety: TokenSource is safe for concurrent use. One fetch runs at
// a time, outside the lock: while it runs, the others use the token they
// have if it has not expired yet, and otherwise wait for the fetch within
// their own deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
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
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // now: the wall clock that token lifetimes are measured on.
  TokenSource(ServiceAccountKey key, std::string scope, std::shared_ptr<s3client::http::RoundTripper> transport,
              Clock now = std::chrono::system_clock::now);

  // A token valid for a while yet. A refused grant fails with
  // "oauth2: cannot fetch token: <status>" and the reply's error word;
  // a renewal that fails while the current token is still valid answers
  // that token. A wait for another request's fetch ends with ctx.
  Result<std::string> Token(const Context& ctx);

 private:
  struct fetched {
    std::string token;
    std::chrono::system_clock::time_point renewAt, expiresAt;
  };
  Result<fetched> fetch(const Context& ctx);
  bool usable(std::chrono::system_clock::time_point now) const { return !token_.empty() && now < expiresAt_; }

  const ServiceAccountKey key_;
  const std::string scope_;
  const std::shared_ptr<s3client::http::RoundTripper> transport_;
  const Clock now_;
  std::mutex mu_;  // guards the fields below
  std::condition_variable fetchDone_;
  bool fetching_ = false;
  std::string token_;
  std::chrono::system_clock::time_point renewAt_, expiresAt_;
};

}  // namespace vorerero::cmd::gcs
