// What the S3 layer asks of an object's or a request's encryption metadata.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace vorerero::crypto {

// Marks an object whose parts are encrypted one by one.
inline constexpr std::string_view MetaMultipart = "X-Vorerero-Internal-Encrypted-Multipart";

// True when the object metadata holds any internal key of server-side
// encryption (IV, seal algorithm, sealed keys, KMS key id, multipart flag).
bool IsEncrypted(const std::map<std::string, std::string>& metadata);

// Deletes the SSE-C customer keys (plain and copy-source) from a header
// map, so that they are never stored, logged or echoed.
template <class HeaderMap>
void RemoveSensitiveHeaders(HeaderMap& h) {
  h.erase("X-Amz-Server-Side-Encryption-Customer-Key");
  h.erase("X-Amz-Copy-Source-Server-Side-Encryption-Customer-Key");
}

}  // namespace vorerero::crypto
