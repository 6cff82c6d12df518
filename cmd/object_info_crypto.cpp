// The server-side encryption operations of ObjectInfo: sizes and ranges of
// DARE streams. A multipart object stores each part as a DARE stream of its
// own, numbered from package 0.
#include <algorithm>
#include <vector>

#include "cmd/crypto/dare_range.h"
#include "cmd/crypto/dare_size.h"
#include "cmd/crypto/metadata.h"
#include "cmd/errors/encryption_errors.h"
#include "cmd/object_decryption.h"
#include "cmd/object_info.h"

namespace vorerero::cmd {

namespace {

// The plaintext sizes of the DARE streams the object is stored as; a size
// no stream has means the record was altered.
Result<std::vector<int64_t>> plainSizes(const ObjectInfo& oi) {
  std::vector<int64_t> sizes;
  if (!isEncryptedMultipart(oi)) {
    auto plain = crypto::DAREDecryptedSize(oi.Size);
    if (!plain) return Unexpected(errObjectTampered);
    sizes.push_back(*plain);
    return sizes;
  }
  sizes.reserve(oi.Parts.size());
  for (const auto& part : oi.Parts) sizes.push_back(*crypto::DAREDecryptedSize(part.Size));
  return sizes;
}

int64_t sum(const std::vector<int64_t>& sizes) {
  int64_t total = 0;
  for (int64_t s : sizes) total += s;
  return total;
}

}  // namespace

bool isEncryptedMultipart(const ObjectInfo& oi) {
  if (oi.Parts.empty() || !oi.UserDefined.contains(crypto::MetaMultipart)) return false;
  return std::all_of(oi.Parts.begin(), oi.Parts.end(),
                     [](const ObjectPartInfo& p) { return crypto::DAREDecryptedSize(p.Size).has_value(); });
}

Result<int64_t> ObjectInfo::DecryptedSize() const {
  if (!crypto::IsEncrypted(UserDefined)) return Unexpected(errObjectNotEncrypted);
  VORERERO_TRY(auto sizes, plainSizes(*this));
  return sum(sizes);
}

int64_t ObjectInfo::EncryptedSize() const { return crypto::DAREEncryptedSize(std::max<int64_t>(Size, 0)); }

Result<DecryptedRange> ObjectInfo::GetDecryptedRange(const HTTPRangeSpec* rs) const {
  if (!crypto::IsEncrypted(UserDefined)) return Unexpected(errObjectNotEncrypted);
  // The whole object is read as stored, whatever its sizes say; the reader
  // then fails on what does not decrypt.
  if (rs == nullptr) return DecryptedRange{.EncLength = Size};
  VORERERO_TRY(auto sizes, plainSizes(*this));
  VORERERO_TRY(auto ol, GetOffsetLength(rs, sum(sizes)));
  const crypto::DareRange r = crypto::MapDareRange(sizes, ol.Offset, ol.Length);
  return DecryptedRange{.EncOff = r.EncOff,
                        .EncLength = r.EncLength,
                        .SkipLen = r.SkipLen,
                        .SeqNumber = r.SeqNumber,
                        .PartStart = r.PartStart};
}

}  // namespace vorerero::cmd
