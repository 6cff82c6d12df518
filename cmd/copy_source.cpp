#include "cmd/copy_source.h"

#include "cmd/crypto/metadata.h"
#include "cmd/crypto/sse.h"
#include "cmd/errors/encryption_errors.h"
#include "cmd/object_decryption.h"

namespace vorerero::cmd {

Result<int64_t> readableSize(const ObjectInfo& oi) {
  if (!crypto::IsEncrypted(oi.UserDefined)) return oi.Size;
  return oi.DecryptedSize();
}

bool copyComparesETag(const Header& h) {
  return crypto::SSECopyRequested(h) && (!HeaderGet(h, "X-Amz-Copy-Source-If-Match").empty() ||
                                         !HeaderGet(h, "X-Amz-Copy-Source-If-None-Match").empty());
}

Result<copySourceRead> readCopySource(const Header& h, ObjectInfo src, const ObjectInfo* stored) {
  const bool encrypted = crypto::IsEncrypted(src.UserDefined);
  if (!encrypted) {
    if (crypto::SSECopyRequested(h)) return Unexpected(errEncryptionParamsNotApplicable);
    return copySourceRead{.Info = std::move(src)};
  }
  VORERERO_TRY(src.Size, src.DecryptedSize());
  // The reader has already unsealed the key: the ETag never fails, at
  // worst it is the stored one.
  VORERERO_TRY(src.ETag, getDecryptedETag(h, src, true));
  if (stored != nullptr) {
    // The client knows the ETag a GET shows (the sealed one's tail), not
    // the plaintext's MD5, and no copy-source key is needed to take it.
    VORERERO_TRY(src.ETag, getDecryptedETag(Header{}, *stored, false));
  }
  return copySourceRead{.Info = std::move(src), .Decrypted = true};
}

}  // namespace vorerero::cmd
