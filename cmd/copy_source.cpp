#include "cmd/copy_source.h"

#include "cmd/crypto/metadata.h"
#include "cmd/crypto/sse.h"
#include "cmd/errors/encryption_errors.h"
#include "cmd/object_decryption.h"

namespace vorerero::cmd {

Result<copySourceRead> readCopySource(const Header& h, ObjectInfo src) {
  const bool encrypted = crypto::IsEncrypted(src.UserDefined);
  if (!encrypted) {
    if (crypto::SSECopyRequested(h)) return Unexpected(errEncryptionParamsNotApplicable);
    return copySourceRead{.Info = std::move(src)};
  }
  VORERERO_TRY(src.Size, src.DecryptedSize());
  // The reader has already unsealed the key: the ETag never fails, at
  // worst it is the stored one.
  VORERERO_TRY(src.ETag, getDecryptedETag(h, src, true));
  return copySourceRead{.Info = std::move(src), .Decrypted = true};
}

}  // namespace vorerero::cmd
