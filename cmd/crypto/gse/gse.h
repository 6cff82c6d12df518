// Gateway-side encryption: every upload gets a fresh 256-bit content key
// from a key manager, stored only sealed; each part is one DARE 2.0 stream
// under a key derived from the content key and the part number (an object
// written in one piece is part 1). Reads map a plaintext range onto whole
// stored packages and decrypt across part boundaries.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cmd/crypto/dare.h"
#include "cmd/crypto/dare_range.h"
#include "cmd/httprange.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/io.h"
#include "pkg/secrets/kms/kms.h"

namespace vorerero::crypto::gse {

struct MasterKey {
  std::string Id;      // the key manager's master key id
  std::string Source;  // the name of the KMS provider
};

// The content key of one upload. Key lives for the request only.
struct CipherData {
  MasterKey masterKey;
  kms::DataKey Key{};
  std::string EncryptedKey;  // as sealed by the key manager: what is stored
};

// One stored DARE stream: the part number its key is derived for and its
// stored (encrypted) size.
struct ObjectHeader_Part {
  uint32_t Number = 0;
  uint64_t Size = 0;
};

extern const vorerero::Error&
    ErrCopyPartNotAllowed;  // "Upload Part (Copy) is not allowed when the destination bucket ..."
extern const vorerero::Error& ErrPartNumberInvalid;  // a part number outside 1..10000

inline constexpr int64_t kMaxPartNumber = 10000;

// The content key unsealed by kms; its error unchanged.
Result<kms::DataKey> DecryptKey(const Context& ctx, kms::KMS& kms, const std::string& masterKeyID,
                                const std::string& sealedKey);

// The plaintext size of the parts; ErrObjectTampered for a stored size no
// DARE stream has.
Result<int64_t> decryptedSize(const std::vector<ObjectHeader_Part>& parts);

// HMAC-SHA256(content key, part number as 4 bytes little-endian).
dare::Key generatePartEncryptionKey(const kms::DataKey& contentKey, uint32_t partNumber);

struct EncryptingReader {
  std::unique_ptr<io::Reader> reader;
  int64_t size = 0;  // the stored size of the declared plaintext size
};

// Encrypts src (size bytes, as declared) as part 1. A declared size below 0
// or beyond the largest stream is ErrDARESizeTooLarge. REQUIRES: src
// outlives the reader and delivers exactly size bytes.
Result<EncryptingReader> NewEncryptionReader(const CipherData& cipher, io::Reader& src, int64_t size);

// Encrypts one part: the content key is unsealed through kms and the key of
// partNumber derived from it. Part numbers outside 1..10000 are refused.
Result<EncryptingReader> NewPartEncryptionReader(const Context& ctx, kms::KMS& kms, const std::string& masterKeyID,
                                                 const std::string& sealedKey, io::Reader& body, int64_t declaredSize,
                                                 int64_t partNumber);

// The stored bytes of range rs (nullptr: the whole object, the sum of the
// stored sizes from 0) of the parts. A stored size no stream has gives the
// DARE size error.
Result<DareRange> DecryptedRange(const std::vector<ObjectHeader_Part>& parts, const cmd::HTTPRangeSpec* rs);

// The plaintext of range rs from stored, which delivers the stored bytes
// of r (from DecryptedRange with the same rs and parts). Each part is read
// with the key of its recorded number. REQUIRES: stored outlives the reader.
Result<std::unique_ptr<io::Reader>> NewDecryptBlocksReader(io::Reader& stored, const kms::DataKey& contentKey,
                                                           const cmd::HTTPRangeSpec* rs, const DareRange& r,
                                                           const std::vector<ObjectHeader_Part>& parts);

}  // namespace vorerero::crypto::gse
