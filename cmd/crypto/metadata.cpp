#include "cmd/crypto/metadata.h"

#include <algorithm>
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

bool IsSensitiveHeader(std::string_view name) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  auto equalFold = [&](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
             return lower(x) == lower(y);
           });
  };
  return equalFold(name, "X-Amz-Server-Side-Encryption-Customer-Key") ||
         equalFold(name, "X-Amz-Copy-Source-Server-Side-Encryption-Customer-Key");
}

bool IsEncrypted(const std::map<std::string, std::string>& metadata) {
  for (std::string_view key : kEncryptionKeys) {
    if (metadata.find(std::string(key)) != metadata.end()) return true;
  }
  return false;
}

}  // namespace vorerero::crypto
