// Decryption of objects stored with server-side encryption (SSE-C) for a
// read: the object key is unsealed with the customer key of the request
// (or of its copy source); SSE-S3 objects fail, no key manager serves them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cmd/crypto/object_key.h"
#include "cmd/crypto/sse.h"
#include "cmd/http_header.h"
#include "cmd/object_info.h"
#include "pkg/base/io.h"

namespace vorerero::cmd {

// A stream of the decrypted bytes of inputReader, which delivers the stored
// bytes from offset for length bytes; seqNumber and partStart name the
// first DARE package and part. The SSE-C key comes from h (the copy-source
// headers when copySource is set). The caller drops the skip length and
// cuts the stream after the range. REQUIRES: inputReader outlives the result.
Result<std::unique_ptr<io::Reader>> DecryptBlocksRequestR(io::Reader& inputReader, const Header& h, int64_t offset,
                                                          int64_t length, uint32_t seqNumber, int64_t partStart,
                                                          const ObjectInfo& oi, bool copySource);

// True for an object stored as one DARE stream per part: at least one part,
// the multipart marker in its metadata, every part's size a stream's.
bool isEncryptedMultipart(const ObjectInfo& oi);

// The ETag the client sees for an encrypted object; every failure gives
// the stored ETag.
Result<std::string> getDecryptedETag(const Header& headers, const ObjectInfo& objInfo, bool copySource);

// For a read that shows no bytes (HEAD): the error a read of an SSE-C
// object oi fails with when the request's headers h bring no key or a
// malformed one; none when oi is not an SSE-C object. Whether the key is
// the object's is not known here: its seal names the store's bucket and
// key, which only the store's own read has.
Error checkSSECReadKey(const Header& h, const ObjectInfo& oi);

// The object key of an SSE-C object under clientKey. SSE-S3 metadata gives
// "KMS not configured ..."; metadata without a sealed key the tamper error;
// an absent client key ErrMissingCustomerKey (an all-zero key is a key).
Result<crypto::ObjectKey> decryptObjectInfo(const std::optional<crypto::ClientKey>& clientKey,
                                            const std::string& bucket, const std::string& object,
                                            const Metadata& metadata);

}  // namespace vorerero::cmd
