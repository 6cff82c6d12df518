// An ECDSA P-256 key as ACME uses it: PEM for the cache, the public part
// as a JWK (RFC 7517) and its thumbprint (RFC 7638), and ES256 signatures
// in the JWS form (r || s, 32 bytes each, RFC 7518 section 3.4).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

struct evp_pkey_st;

namespace vorerero::acme {

// A small value: copies share one immutable key. Thread safety: any thread.
class ECKey {
 public:
  static Result<ECKey> Generate();
  // A PKCS#8 or SEC1 PEM private key; only P-256 is accepted.
  static Result<ECKey> FromPEM(std::string_view pem);

  // PKCS#8 "PRIVATE KEY".
  std::string PEM() const;
  // {"crv":"P-256","kty":"EC","x":...,"y":...}: the members in the order
  // the thumbprint hashes them.
  std::string JWK() const;
  // base64url(SHA-256(JWK())), unpadded.
  std::string Thumbprint() const;
  // The 64-byte ES256 signature of data.
  Result<std::string> SignES256(std::string_view data) const;

  evp_pkey_st* native() const { return key_.get(); }

 private:
  explicit ECKey(std::shared_ptr<evp_pkey_st> k) : key_(std::move(k)) {}
  std::shared_ptr<evp_pkey_st> key_;
};

// The last OpenSSL error as text (and the queue cleared).
std::string OpenSSLError();

}  // namespace vorerero::acme
