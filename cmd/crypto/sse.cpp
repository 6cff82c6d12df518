/*
 * Turns SSE-C request headers and stored metadata into keys, and seals and opens object keys and
 * ETags with them. To read an SSE-C object, ParseSSECHeaders gives the client key,
 * ParseSSECMetadata the sealed key, UnsealObjectKey combines the two into the object key, and
 * UnsealETag opens the ETag with that. Sealing and unsealing share sealingConfig and etagKey, so a
 * change to either derivation leaves values that are already stored unreadable. No state is kept
 * between calls.
 */
#include "cmd/crypto/sse.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "cmd/crypto/error.h"
#include "pkg/base/ascii.h"
#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"

namespace vorerero::crypto {

namespace {

struct ssecHeaders {
  std::string_view algorithm;
  std::string_view key;
  std::string_view keyMD5;
};
constexpr ssecHeaders kSSEC{SSECAlgorithm, SSECKey, SSECKeyMD5};
constexpr ssecHeaders kSSECopy{SSECopyAlgorithm, SSECopyKey, SSECopyKeyMD5};

// One header is enough, so a request that gives only part of the set still counts as SSE-C, and
// parseSSEC can then name what is absent.
bool anyOf(const http::Header& h, const ssecHeaders& names) {
  return h.contains(names.algorithm) || h.contains(names.key) || h.contains(names.keyMD5);
}

// The first failed check decides the error, in this order: algorithm, key present, MD5 present,
// key length, MD5 match.
Result<ClientKey> parseSSEC(const http::Header& h, const ssecHeaders& names) {
  if (http::HeaderGet(h, names.algorithm) != "AES256") return Unexpected(ErrInvalidCustomerAlgorithm);
  const std::string key = http::HeaderGet(h, names.key);
  if (key.empty()) return Unexpected(ErrMissingCustomerKey);
  const std::string keyMD5 = http::HeaderGet(h, names.keyMD5);
  if (keyMD5.empty()) return Unexpected(ErrMissingCustomerKeyMD5);
  auto raw = encoding::Base64Decode(key);
  // ClientKey holds 32 bytes, so the copy below fills it exactly. Text that does not decode gets
  // the same error as a wrong length.
  if (!raw || raw->size() != 32) return Unexpected(ErrInvalidCustomerKey);
  auto md5 = encoding::Base64Decode(keyMD5);
  // The MD5 covers the decoded key bytes, not their base64 text. An MD5 that does not decode
  // counts as a mismatch too.
  if (!md5 || !digest::ConstantTimeEqual(*md5, digest::MD5(*raw))) return Unexpected(ErrCustomerKeyMD5Mismatch);
  ClientKey out{};
  std::memcpy(out.data(), raw->data(), out.size());
  return out;
}

// Gives the bytes only when exactly N were decoded; a 31-byte IV is refused, not padded with a
// zero.
template <size_t N>
std::optional<std::array<uint8_t, N>> decodeExact(const std::string& b64) {
  auto raw = encoding::Base64Decode(b64);
  if (!raw || raw->size() != N) return std::nullopt;
  std::array<uint8_t, N> out{};
  std::memcpy(out.data(), raw->data(), N);
  return out;
}

std::string_view bytesView(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Longer input would be cut and shorter input would leave zeros at the end; the callers pass
// 32-byte SHA-256 results.
dare::Key toKey(std::string_view raw) {
  dare::Key k{};
  std::memcpy(k.data(), raw.data(), std::min(raw.size(), k.size()));
  return k;
}

// The key that seals an object key, and the oldest format it may be in.
Result<dare::Config> sealingConfig(const ClientKey& clientKey, const std::array<uint8_t, 32>& iv,
                                   std::string_view algorithm, std::string_view domain, std::string_view objectPath) {
  // The key is SHA-256 over the client key followed by the IV. Domain and path play no part, so a
  // key sealed this way opens under another object path as well.
  if (algorithm == InsecureSealAlgorithm) {
    std::string material = std::string(bytesView(clientKey)) + std::string(bytesView(iv));
    return dare::Config{.key = toKey(digest::SHA256(material)), .minVersion = dare::kVersion10};
  }
  if (algorithm == SealAlgorithm) {
    // The order of the updates is part of the stored format: IV, domain, algorithm name, path. Any
    // other order derives another key, and existing sealed keys no longer open.
    digest::Hmac mac(digest::Algorithm::kSHA256, bytesView(clientKey));
    mac.Update(bytesView(iv));
    mac.Update(domain);
    mac.Update(SealAlgorithm);
    mac.Update(objectPath);
    return dare::Config{.key = toKey(mac.Sum()), .minVersion = dare::kVersion20};
  }
  return Unexpected(
      vorerero::Error(crypto::Error{fmt::format("The sealing algorithm '{}' is not supported", algorithm)}));
}

dare::Key etagKey(const ObjectKey& key) {
  return toKey(digest::HmacSum(digest::Algorithm::kSHA256, bytesView(key.bytes), "SSE-etag"));
}

}  // namespace

bool S3IsRequested(const http::Header& h) {
  auto it = h.find(SSEHeader);
  if (it == h.end()) return false;
  // Only the first value counts. A header that is present but empty still asks for SSE-S3.
  const std::string value = it->second.empty() ? std::string() : it->second.front();
  return !ascii::EqualFold(value, "aws:kms");
}

bool SSECRequested(const http::Header& h) { return anyOf(h, kSSEC); }
bool SSECopyRequested(const http::Header& h) { return anyOf(h, kSSECopy); }

Result<ClientKey> ParseSSECHeaders(const http::Header& h) { return parseSSEC(h, kSSEC); }
Result<ClientKey> ParseSSECopyHeaders(const http::Header& h) { return parseSSEC(h, kSSECopy); }

bool IsSSEC(const MetadataMap& metadata) { return metadata.contains(MetaSealedKeySSEC); }

bool IsSSES3(const MetadataMap& metadata) {
  // Any one of the three is enough, even when the others are absent.
  return metadata.contains(MetaSealedKeyS3) || metadata.contains(MetaKeyID) || metadata.contains(MetaDataEncryptionKey);
}

Result<SealedKey> ParseSSECMetadata(const MetadataMap& metadata) {
  // toAPIErrorCode answers a crypto::Error record with ErrObjectTampered.
  auto tampered = [](const char* msg) { return Unexpected(vorerero::Error(crypto::Error{msg})); };
  auto iv = metadata.find(MetaIV);
  if (iv == metadata.end()) return tampered("The object metadata is missing the internal encryption IV");
  auto algorithm = metadata.find(MetaAlgorithm);
  if (algorithm == metadata.end()) return tampered("The object metadata is missing the internal seal algorithm");
  auto sealed = metadata.find(MetaSealedKeySSEC);
  if (sealed == metadata.end()) return tampered("The object metadata is missing the internal sealed key for SSE-C");
  SealedKey out;
  auto ivBytes = decodeExact<32>(iv->second);
  if (!ivBytes) return tampered("The internal encryption IV is malformed");
  out.IV = *ivBytes;
  if (algorithm->second != SealAlgorithm && algorithm->second != InsecureSealAlgorithm) {
    return tampered("The internal seal algorithm is invalid and not supported");
  }
  out.Algorithm = algorithm->second;
  auto keyBytes = decodeExact<64>(sealed->second);
  if (!keyBytes) return tampered("The internal sealed key for SSE-C is invalid");
  out.Key = *keyBytes;
  return out;
}

Result<ObjectKey> UnsealObjectKey(const ClientKey& clientKey, const SealedKey& sealed, std::string_view domain,
                                  std::string_view objectPath) {
  VORERERO_TRY(dare::Config c, sealingConfig(clientKey, sealed.IV, sealed.Algorithm, domain, objectPath));
  auto plain = dare::Decrypt(bytesView(sealed.Key), c);
  // A wrong client key, or under SealAlgorithm another domain or path, fails to decrypt; all of
  // these give the one error.
  if (!plain || plain->size() != 32) return Unexpected(ErrSecretKeyMismatch);
  ObjectKey key;
  std::memcpy(key.bytes.data(), plain->data(), key.bytes.size());
  return key;
}

Result<SealedKey> SealObjectKey(const ClientKey& clientKey, const ObjectKey& key, const std::array<uint8_t, 32>& iv,
                                std::string_view algorithm, std::string_view domain, std::string_view objectPath) {
  VORERERO_TRY(dare::Config c, sealingConfig(clientKey, iv, algorithm, domain, objectPath));
  VORERERO_TRY(std::string stream, dare::Encrypt(bytesView(key.bytes), c));
  SealedKey out{.IV = iv, .Algorithm = std::string(algorithm)};
  // The copy reads 64 bytes, the length of a sealed 32-byte key: 16 of header, 32 of data and 16
  // of tag.
  std::memcpy(out.Key.data(), stream.data(), out.Key.size());
  return out;
}

Result<std::string> UnsealETag(const ObjectKey& key, std::string_view sealed) {
  // A raw MD5 has 16 bytes and its sealed form 48, so the length alone decides; anything longer
  // than 16 is taken as sealed.
  if (sealed.size() <= 16) return std::string(sealed);
  return dare::Decrypt(sealed, dare::Config{.key = etagKey(key)});
}

Result<std::string> ObjectKey::SealETag(std::string_view etag) const {
  if (etag.empty()) return std::string();
  return dare::Encrypt(etag, dare::Config{.key = etagKey(*this), .minVersion = dare::kVersion20});
}

}  // namespace vorerero::crypto
