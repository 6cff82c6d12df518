// What the S3 layer asks of an object's or a request's encryption metadata.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

namespace vorerero::crypto {

// Marks an object whose parts are encrypted one by one.
inline constexpr std::string_view MetaMultipart = "X-Vorerero-Internal-Encrypted-Multipart";

inline constexpr std::array<std::string_view, 7> kEncryptionKeys = {
    "X-Vorerero-Internal-Server-Side-Encryption-Iv",
    "X-Vorerero-Internal-Server-Side-Encryption-Seal-Algorithm",
    MetaMultipart,
    "X-Vorerero-Internal-Server-Side-Encryption-S3-Sealed-Key",
    "X-Vorerero-Internal-Server-Side-Encryption-S3-Kms-Key-Id",
    "X-Vorerero-Internal-Server-Side-Encryption-S3-Kms-Sealed-Key",
    "X-Vorerero-Internal-Server-Side-Encryption-Sealed-Key",
};

// True when the object metadata holds any internal key of server-side
// encryption (IV, seal algorithm, sealed keys, KMS key id, multipart flag).
// Names compare as the map compares them.
template <class MetadataMap>
bool IsEncrypted(const MetadataMap& metadata) {
  for (std::string_view key : kEncryptionKeys) {
    if (metadata.find(std::string(key)) != metadata.end()) return true;
  }
  return false;
}
inline bool IsEncrypted(const std::map<std::string, std::string>& metadata) {
  return IsEncrypted<std::map<std::string, std::string>>(metadata);
}

// True for the SSE-C customer-key names (plain and copy-source), whatever
// their case.
bool IsSensitiveHeader(std::string_view name);

// Deletes the SSE-C customer keys from a header or metadata map, whatever
// the case of their names and of the map's ordering, so that they are never
// stored, logged or echoed.
template <class HeaderMap>
void RemoveSensitiveHeaders(HeaderMap& h) {
  std::erase_if(h, [](const auto& entry) { return IsSensitiveHeader(entry.first); });
}

}  // namespace vorerero::crypto
