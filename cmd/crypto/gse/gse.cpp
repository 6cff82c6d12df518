/*
 * Encrypts uploads into DARE streams and turns plaintext ranges back into reads of stored bytes.
 * On upload, the part number is checked, the content key unsealed and a part key derived before
 * the source is wrapped in an encrypting reader. A read takes two steps that must share the same
 * range and parts: DecryptedRange says which stored bytes to fetch, then NewDecryptBlocksReader
 * decrypts them and trims the result to the range.
 */
#include "cmd/crypto/gse/gse.h"

#include "cmd/crypto/dare_parts_reader.h"
#include "cmd/crypto/dare_size.h"
#include "cmd/crypto/error.h"
#include "cmd/crypto/part_key.h"
#include "pkg/ioutil/skip_reader.h"

namespace vorerero::crypto::gse {

// These are references, not copies, so comparing by identity works under either name. Binding them
// does not read the error objects, so the order in which the files are initialised does not
// matter.
const vorerero::Error& ErrCopyPartNotAllowed = ErrGatewayCopyPartNotAllowed;
const vorerero::Error& ErrPartNumberInvalid = ErrGatewayPartNumberInvalid;

namespace {

bool validPartNumber(int64_t n) { return n >= 1 && n <= kMaxPartNumber; }

// The stored size is worked out from the declared size before src is read: 65537 gives 65568 + 33
// = 65601, whatever src goes on to deliver.
Result<EncryptingReader> encryptingReader(const kms::DataKey& contentKey, uint32_t partNumber, io::Reader& src,
                                          int64_t size) {
  // A negative size counts as beyond the largest stream.
  if (size < 0 || size > kDAREMaxDecryptedSize) return Unexpected(ErrDARESizeTooLarge);
  dare::Config c{.key = generatePartEncryptionKey(contentKey, partNumber), .minVersion = dare::kVersion20};
  VORERERO_TRY(std::unique_ptr<io::Reader> r, dare::NewEncryptReader(src, c));
  return EncryptingReader{std::move(r), DAREEncryptedSize(size)};
}

// The parts reader, then the skip of the bytes before the range, then the
// cut after its last byte, owned together.
class rangeReader final : public io::Reader {
 public:
  // Each stage refers to the one before it, so the object must stay at one address once built; the
  // factory below creates it on the heap.
  rangeReader(std::unique_ptr<io::Reader> plain, int64_t skip, int64_t length)
      : plain_(std::move(plain)), skip_(*plain_, skip), limit_(skip_, length) {}
  Result<size_t> Read(std::span<char> buf) override { return limit_.Read(buf); }

 private:
  // Members are initialised in this order, and skip_ needs plain_ just as limit_ needs skip_, so
  // the declarations must not be reordered.
  std::unique_ptr<io::Reader> plain_;
  ioutil::SkipReader skip_;
  io::LimitReader limit_;
};

}  // namespace

Result<kms::DataKey> DecryptKey(const Context& ctx, kms::KMS& kms, const std::string& masterKeyID,
                                const std::string& sealedKey) {
  return kms.UnsealKey(ctx, masterKeyID, sealedKey, {});
}

Result<int64_t> decryptedSize(const std::vector<ObjectHeader_Part>& parts) {
  int64_t total = 0;
  for (const auto& p : parts) {
    // The comparison is made on the unsigned value, because a size above the int64_t range could
    // turn negative in the cast.
    auto plain = p.Size > static_cast<uint64_t>(kDAREMaxEncryptedSize)
                     ? Result<int64_t>(Unexpected(ErrDARESizeTooLarge))
                     : DAREDecryptedSize(static_cast<int64_t>(p.Size));
    if (!plain) return Unexpected(ErrObjectTampered);
    total += *plain;
  }
  return total;
}

dare::Key generatePartEncryptionKey(const kms::DataKey& contentKey, uint32_t partNumber) {
  return DerivePartKey(contentKey, partNumber);
}

Result<EncryptingReader> NewEncryptionReader(const CipherData& cipher, io::Reader& src, int64_t size) {
  return encryptingReader(cipher.Key, 1, src, size);
}

Result<EncryptingReader> NewPartEncryptionReader(const Context& ctx, kms::KMS& kms, const std::string& masterKeyID,
                                                 const std::string& sealedKey, io::Reader& body, int64_t declaredSize,
                                                 int64_t partNumber) {
  // The check runs on the 64-bit number, before the key manager is called and before narrowing:
  // 4294967297 cast to uint32_t would pass as part 1.
  if (!validPartNumber(partNumber)) return Unexpected(ErrPartNumberInvalid);
  VORERERO_TRY(kms::DataKey contentKey, DecryptKey(ctx, kms, masterKeyID, sealedKey));
  return encryptingReader(contentKey, static_cast<uint32_t>(partNumber), body, declaredSize);
}

// With a range, every part's size is validated, since the total is needed to resolve it. For one
// part of 100000 bytes and the range 70000..70009, the result starts at stored offset 65568,
// covers 34496 bytes and skips 70000 - 65536 = 4464 decrypted bytes.
Result<DareRange> DecryptedRange(const std::vector<ObjectHeader_Part>& parts, const cmd::HTTPRangeSpec* rs) {
  if (rs == nullptr) {
    uint64_t stored = 0;
    for (const auto& p : parts) stored += p.Size;
    return DareRange{.EncLength = static_cast<int64_t>(stored)};
  }
  std::vector<int64_t> plainSizes;
  plainSizes.reserve(parts.size());
  int64_t total = 0;
  for (const auto& p : parts) {
    if (p.Size > static_cast<uint64_t>(kDAREMaxEncryptedSize)) return Unexpected(ErrDARESizeTooLarge);
    VORERERO_TRY(int64_t plain, DAREDecryptedSize(static_cast<int64_t>(p.Size)));
    plainSizes.push_back(plain);
    total += plain;
  }
  VORERERO_TRY(cmd::HTTPRangeSpec::OffsetLength ol, cmd::GetOffsetLength(rs, total));
  return MapDareRange(plainSizes, ol.Offset, ol.Length);
}

Result<std::unique_ptr<io::Reader>> NewDecryptBlocksReader(io::Reader& stored, const kms::DataKey& contentKey,
                                                           const cmd::HTTPRangeSpec* rs, const DareRange& r,
                                                           const std::vector<ObjectHeader_Part>& parts) {
  VORERERO_TRY(int64_t total, decryptedSize(parts));
  // DareRange carries the bytes to skip but not the plaintext length, so the length is resolved
  // again from rs.
  VORERERO_TRY(int64_t length, cmd::GetLength(rs, total));
  // Nothing to deliver: the empty reader leaves stored untouched.
  if (parts.empty() || length == 0) return std::make_unique<io::StringReader>(std::string());
  std::vector<DarePart> streams;
  streams.reserve(parts.size());
  for (const auto& p : parts) {
    if (!validPartNumber(p.Number)) return Unexpected(ErrObjectTampered);
    // This cast cannot overflow, as decryptedSize has already refused any size above the maximum.
    streams.push_back({.Number = p.Number, .Size = static_cast<int64_t>(p.Size)});
  }
  // The key is captured by value because part keys may be derived during later reads, when the
  // caller's reference may be gone.
  DarePartKey keyFor = [contentKey](uint32_t number) -> Result<dare::Key> {
    return generatePartEncryptionKey(contentKey, number);
  };
  VORERERO_TRY(std::unique_ptr<io::Reader> plain,
               NewDarePartsReader(stored, std::move(streams), r.PartStart, r.SeqNumber, std::move(keyFor)));
  return std::make_unique<rangeReader>(std::move(plain), r.SkipLen, length);
}

}  // namespace vorerero::crypto::gse
