#include "cmd/object_decryption.h"

#include "cmd/crypto/error.h"

namespace vorerero::cmd {

Result<std::unique_ptr<io::Reader>> DecryptBlocksRequestR(io::Reader& /*inputReader*/, const Header& /*h*/,
                                                          int64_t /*offset*/, int64_t /*length*/,
                                                          uint32_t /*seqNumber*/, int64_t /*partStart*/,
                                                          const ObjectInfo& /*oi*/, bool /*copySource*/) {
  return Unexpected(crypto::ErrEncryptionNotImplemented);
}

Result<std::string> getDecryptedETag(const Header& /*headers*/, const ObjectInfo& /*objInfo*/, bool /*copySource*/) {
  return Unexpected(crypto::ErrEncryptionNotImplemented);
}

}  // namespace vorerero::cmd
