// The JWS of an ACME request (RFC 8555 section 6.2): flattened JSON, ES256,
// the protected header naming the URL and the nonce, and either the
// account key (jwk, before the account exists) or the account URL (kid).
#pragma once

#include <string>
#include <string_view>

#include "cmd/acme/ec_key.h"
#include "pkg/base/error.h"

namespace vorerero::acme {

// kid empty: the header carries the key's jwk. An empty payload is a
// POST-as-GET (RFC 8555 section 6.3).
Result<std::string> SignJWS(const ECKey& key, std::string_view kid, std::string_view nonce, std::string_view url,
                            std::string_view payload);

// token "." thumbprint of the account key (RFC 8555 section 8.1).
std::string KeyAuthorization(std::string_view token, const ECKey& accountKey);

std::string Base64URL(std::string_view bytes);

}  // namespace vorerero::acme
