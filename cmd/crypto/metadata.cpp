#include "cmd/crypto/metadata.h"

#include <array>
#include <string_view>

namespace vorerero::crypto {

namespace {

constexpr std::array<std::string_view, 7> kEncryptionKeys = {
    "X-Vorerero-Internal-Server-Side-Encryption-Iv",
    "X-Vorerero-Internal-Server-Side-Encryption-Seal-Algorithm",
    MetaMultipart,
    "X-Vorerero-Internal-Server-Side-Encryption-S3-Sealed-Key",
    "X-Vorerero-Internal-Server-Side-Encryption-S3-Kms-Key-Id",
    "X-Vorerero-Internal-Server-Side-Encryption-S3-Kms-Sealed-Key",
    "X-Vorerero-Internal-Server-Side-Encryption-Sealed-Key",
};

}  // namespace

bool IsEncrypted(const std::map<std::string, std::string>& metadata) {
  for (std::string_view key : kEncryptionKeys) {
    if (metadata.find(std::string(key)) != metadata.end()) return true;
  }
  return false;
}

}  // namespace vorerero::crypto
