// Server-side encryption as S3 clients ask for it: the SSE-C request
// headers, the sealed object key kept in an object's metadata, and the
// sealing of the object key and of its ETag. Nothing here writes the
// internal metadata keys; objects that carry them are decrypted on read.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "cmd/crypto/dare.h"
#include "cmd/crypto/object_key.h"
#include "pkg/base/error.h"
#include "pkg/http/header.h"

namespace vorerero::crypto {

inline constexpr std::string_view SSEHeader = "X-Amz-Server-Side-Encryption";
inline constexpr std::string_view SSECAlgorithm = "X-Amz-Server-Side-Encryption-Customer-Algorithm";
inline constexpr std::string_view SSECKey = "X-Amz-Server-Side-Encryption-Customer-Key";
inline constexpr std::string_view SSECKeyMD5 = "X-Amz-Server-Side-Encryption-Customer-Key-Md5";
inline constexpr std::string_view SSECopyAlgorithm = "X-Amz-Copy-Source-Server-Side-Encryption-Customer-Algorithm";
inline constexpr std::string_view SSECopyKey = "X-Amz-Copy-Source-Server-Side-Encryption-Customer-Key";
inline constexpr std::string_view SSECopyKeyMD5 = "X-Amz-Copy-Source-Server-Side-Encryption-Customer-Key-Md5";

inline constexpr std::string_view MetaIV = "X-Vorerero-Internal-Server-Side-Encryption-Iv";
inline constexpr std::string_view MetaAlgorithm = "X-Vorerero-Internal-Server-Side-Encryption-Seal-Algorithm";
inline constexpr std::string_view MetaSealedKeySSEC = "X-Vorerero-Internal-Server-Side-Encryption-Sealed-Key";
inline constexpr std::string_view MetaSealedKeyS3 = "X-Vorerero-Internal-Server-Side-Encryption-S3-Sealed-Key";
inline constexpr std::string_view MetaKeyID = "X-Vorerero-Internal-Server-Side-Encryption-S3-Kms-Key-Id";
inline constexpr std::string_view MetaDataEncryptionKey =
    "X-Vorerero-Internal-Server-Side-Encryption-S3-Kms-Sealed-Key";

inline constexpr std::string_view SealAlgorithm = "DAREv2-HMAC-SHA256";
inline constexpr std::string_view InsecureSealAlgorithm = "DARE-SHA256";

using ClientKey = std::array<uint8_t, 32>;

struct SealedKey {
  std::array<uint8_t, 64> Key{};
  std::array<uint8_t, 32> IV{};
  std::string Algorithm;
};

// True for an SSE-S3 request: the SSE header present and not "aws:kms".
bool S3IsRequested(const http::Header& h);
// True when any of the three SSE-C headers (or copy-source ones) is given.
bool SSECRequested(const http::Header& h);
bool SSECopyRequested(const http::Header& h);

// The SSE-C client key of a request (ParseHTTP of ssec / ssecCopy): the
// algorithm must be "AES256", key and key MD5 present, the key 32 bytes
// and the MD5 its own.
Result<ClientKey> ParseSSECHeaders(const http::Header& h);
Result<ClientKey> ParseSSECopyHeaders(const http::Header& h);

// Metadata map: any map from names to values with find().
using MetadataMap = std::map<std::string, std::string, http::headerNameLess>;

// The sealed object key of an SSE-C object; failures are crypto::Error
// values (reported as tampering).
Result<SealedKey> ParseSSECMetadata(const MetadataMap& metadata);
bool IsSSEC(const MetadataMap& metadata);
bool IsSSES3(const MetadataMap& metadata);

// The object key sealed under the client key; objectPath is "bucket/object"
// cleaned lexically (the caller's cleanPath), so names that clean alike
// share a sealing key. ErrSecretKeyMismatch when the client key opens
// nothing; an unknown algorithm is a crypto::Error.
Result<ObjectKey> UnsealObjectKey(const ClientKey& clientKey, const SealedKey& sealed, std::string_view domain,
                                  std::string_view objectPath);

// Seals an object key the way UnsealObjectKey opens it (for tests and
// tools that make SSE-C objects; no request path writes them).
Result<SealedKey> SealObjectKey(const ClientKey& clientKey, const ObjectKey& key, const std::array<uint8_t, 32>& iv,
                                std::string_view algorithm, std::string_view domain, std::string_view objectPath);

// An ETag of 16 bytes or fewer was never sealed and is returned as it is.
Result<std::string> UnsealETag(const ObjectKey& key, std::string_view sealed);

}  // namespace vorerero::crypto
