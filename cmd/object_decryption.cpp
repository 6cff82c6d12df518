/*
 * Opens encrypted objects for reading and works out the ETag to show for them. The request headers
 * give a client key, that key and the object's metadata give the object key, and the object key
 * either decrypts the data directly or yields a key for each part. An object under SSE-S3 ends in
 * an error on this path, while the ETag code falls back to the stored value when a key cannot be
 * had.
 */
#include "cmd/object_decryption.h"

#include "cmd/crypto/dare_parts_reader.h"
#include "cmd/crypto/error.h"
#include "cmd/crypto/metadata.h"
#include "cmd/crypto/part_key.h"
#include "cmd/errors/encryption_errors.h"
#include "cmd/fs_paths.h"
#include "pkg/base/encoding.h"

namespace vorerero::cmd {

namespace {

constexpr std::string_view kSSECDomain = "SSE-C";

// parseSSECustomerHeader: SSE-S3 and SSE-C together are refused first.
Result<crypto::ClientKey> parseSSECustomerHeader(const Header& h) {
  if (crypto::S3IsRequested(h) && crypto::SSECRequested(h)) return Unexpected(crypto::ErrIncompatibleEncryptionMethod);
  return crypto::ParseSSECHeaders(h);
}

// parseSSECopyCustomerRequest: an SSE-S3 source with copy-source keys too.
Result<crypto::ClientKey> parseSSECopyCustomerRequest(const Header& h, const Metadata& metadata) {
  if (crypto::IsSSES3(metadata) && crypto::SSECopyRequested(h)) {
    return Unexpected(crypto::ErrIncompatibleEncryptionMethod);
  }
  return crypto::ParseSSECopyHeaders(h);
}

// The client key a read of the object brings; none for an SSE-S3 object
// (which then fails for want of a key manager) or a copy source without
// copy-source keys.
Result<std::optional<crypto::ClientKey>> requestClientKey(const Header& h, const Metadata& metadata, bool copySource) {
  if (copySource) {
    // Not an error yet: for an SSE-C source, decryptObjectInfo reports the missing key.
    if (!crypto::SSECopyRequested(h)) return std::optional<crypto::ClientKey>();
    VORERERO_TRY(crypto::ClientKey key, parseSSECopyCustomerRequest(h, metadata));
    return std::optional<crypto::ClientKey>(key);
  }
  if (crypto::IsSSES3(metadata)) return std::optional<crypto::ClientKey>();
  VORERERO_TRY(crypto::ClientKey key, parseSSECustomerHeader(h));
  return std::optional<crypto::ClientKey>(key);
}

}  // namespace

Result<crypto::ObjectKey> decryptObjectInfo(const std::optional<crypto::ClientKey>& clientKey,
                                            const std::string& bucket, const std::string& object,
                                            const Metadata& metadata) {
  // The kind of encryption is settled before the client key is looked at, so an SSE-S3 object
  // gives this error even when a key was sent.
  if (crypto::IsSSES3(metadata)) return Unexpected(errKMSNotConfigured);
  if (!crypto::IsSSEC(metadata)) return Unexpected(errObjectTampered);
  if (!clientKey) return Unexpected(crypto::ErrMissingCustomerKey);
  VORERERO_TRY(crypto::SealedKey sealed, crypto::ParseSSECMetadata(metadata));
  // The location takes part in the unsealing: bucket photos and object a/b give photos/a/b.
  return crypto::UnsealObjectKey(*clientKey, sealed, kSSECDomain, cleanPath(bucket + "/" + object));
}

Error checkSSECReadKey(const Header& h, const ObjectInfo& oi) {
  if (!crypto::IsSSEC(oi.UserDefined)) return {};
  Result<std::optional<crypto::ClientKey>> clientKey = requestClientKey(h, oi.UserDefined, false);
  // Only the headers are judged, and the key itself is dropped. Whether it fits the object shows
  // later, when decryptObjectInfo unseals with it.
  return clientKey ? Error() : clientKey.error();
}

Result<std::unique_ptr<io::Reader>> DecryptBlocksRequestR(io::Reader& inputReader, const Header& h, int64_t /*offset*/,
                                                          int64_t /*length*/, uint32_t seqNumber, int64_t partStart,
                                                          const ObjectInfo& oi, bool copySource) {
  VORERERO_TRY(std::optional<crypto::ClientKey> clientKey, requestClientKey(h, oi.UserDefined, copySource));
  VORERERO_TRY(crypto::ObjectKey objectKey, decryptObjectInfo(clientKey, oi.Bucket, oi.Name, oi.UserDefined));

  std::vector<crypto::DarePart> parts;
  crypto::DarePartKey keyFor;
  if (!isEncryptedMultipart(oi)) {
    // One stream under the object key itself.
    parts.push_back({.Number = 0, .Size = oi.Size});
    keyFor = [objectKey](uint32_t) -> Result<crypto::dare::Key> { return objectKey.bytes; };
    // With a single stream there is no earlier part to skip, so the caller's value is replaced.
    partStart = 0;
  } else {
    // Unsealed once: every part's key derives from the same object key.
    for (const auto& part : oi.Parts) {
      // Checked before the cast, which would turn a negative number into a large unsigned one.
      if (part.Number < 1 || part.Number > 10000) return Unexpected(errObjectTampered);
      parts.push_back({.Number = static_cast<uint32_t>(part.Number), .Size = part.Size});
    }
    // The object key is captured by value, because the callback is handed to the reader and
    // outlives this function's locals.
    keyFor = [objectKey](uint32_t number) -> Result<crypto::dare::Key> {
      return crypto::DerivePartKey(objectKey.bytes, number);
    };
  }
  return crypto::NewDarePartsReader(inputReader, std::move(parts), partStart, seqNumber, std::move(keyFor));
}

Result<std::string> getDecryptedETag(const Header& headers, const ObjectInfo& objInfo, bool copySource) {
  const std::string& stored = objInfo.ETag;
  // 32 characters is the length of an MD5 in hex, so such an ETag needs no decryption.
  if (stored.size() == 32 || objInfo.UserDefined.contains(crypto::MetaMultipart)) return stored;
  std::optional<crypto::ClientKey> clientKey;
  if (crypto::SSECopyRequested(headers)) {
    auto key = crypto::ParseSSECopyHeaders(headers);
    if (!key) return stored;
    clientKey = *key;
  }
  if (crypto::IsSSEC(objInfo.UserDefined) && !copySource) {
    // An ETag of 40 characters loses its first 8. Without the length test, a shorter one would
    // make the subtraction wrap and substr throw.
    return stored.size() < 32 ? stored : stored.substr(stored.size() - 32);
  }
  auto objectKey = decryptObjectInfo(clientKey, objInfo.Bucket, objInfo.Name, objInfo.UserDefined);
  // Also the way out for an object that is not encrypted but has an ETag of another length:
  // decryptObjectInfo refuses it and the stored value is returned.
  if (!objectKey) return stored;
  // tryDecryptETag
  auto sealed = encoding::HexDecode(stored);
  if (!sealed) return stored;
  auto etag = crypto::UnsealETag(*objectKey, *sealed);
  if (!etag) return stored;
  return encoding::HexEncode(*etag);
}

}  // namespace vorerero::cmd
