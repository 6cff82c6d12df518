#include "cmd/crypto/metadata.h"

#include <algorithm>
#include <string_view>

namespace vorerero::crypto {

bool IsSensitiveHeader(std::string_view name) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  auto equalFold = [&](std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
  };
  return equalFold(name, "X-Amz-Server-Side-Encryption-Customer-Key") ||
         equalFold(name, "X-Amz-Copy-Source-Server-Side-Encryption-Customer-Key");
}

}  // namespace vorerero::crypto
