/*
 * Builds signed ACME requests and key authorizations as text. The header and payload are each
 * base64url-encoded, joined with a dot and signed, and the same encoded strings then go into the
 * JSON, so what is sent is what was signed.
 */
#include "cmd/acme/jws.h"

#include <nlohmann/json.hpp>

#include "pkg/base/encoding.h"

namespace vorerero::acme {

std::string Base64URL(std::string_view bytes) {
  return encoding::Base64Encode(bytes, encoding::Base64Alphabet::kURL, encoding::Padding::kRaw);
}

Result<std::string> SignJWS(const ECKey& key, std::string_view kid, std::string_view nonce, std::string_view url,
                            std::string_view payload) {
  nlohmann::json header = {{"alg", "ES256"}, {"nonce", nonce}, {"url", url}};
  if (kid.empty()) {
    // Parsed so that the key is embedded as an object rather than as a quoted string.
    header["jwk"] = nlohmann::json::parse(key.JWK());
  } else {
    header["kid"] = kid;
  }
  const std::string protectedB64 = Base64URL(header.dump());
  const std::string payloadB64 = Base64URL(payload);
  auto sig = key.SignES256(protectedB64 + "." + payloadB64);
  if (!sig) return Unexpected(sig.error());
  nlohmann::json jws = {{"protected", protectedB64}, {"payload", payloadB64}, {"signature", Base64URL(*sig)}};
  return jws.dump();
}

std::string KeyAuthorization(std::string_view token, const ECKey& accountKey) {
  return std::string(token) + "." + accountKey.Thumbprint();
}

}  // namespace vorerero::acme
