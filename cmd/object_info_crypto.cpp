// The server-side encryption operations of ObjectInfo: sizes and ranges of
// DARE streams. A multipart object stores each part as a DARE stream of its
// own, numbered from package 0.
#include <algorithm>
#include <vector>

#include "cmd/crypto/dare_size.h"
#include "cmd/crypto/metadata.h"
#include "cmd/errors/encryption_errors.h"
#include "cmd/object_info.h"

namespace vorerero::cmd {

namespace {

struct dareStream {
  int64_t stored;
  int64_t plain;
};

bool isEncryptedMultipart(const ObjectInfo& oi) {
  return oi.UserDefined.find(std::string(crypto::MetaMultipart)) != oi.UserDefined.end();
}

// The DARE streams the object is stored as, in order.
Result<std::vector<dareStream>> dareStreams(const ObjectInfo& oi) {
  std::vector<dareStream> streams;
  if (!isEncryptedMultipart(oi)) {
    VORERERO_TRY(auto plain, crypto::DAREDecryptedSize(oi.Size));
    streams.push_back({oi.Size, plain});
    return streams;
  }
  streams.reserve(oi.Parts.size());
  for (const auto& part : oi.Parts) {
    // A part no DARE stream can be has been altered.
    auto plain = crypto::DAREDecryptedSize(part.Size);
    if (!plain) return Unexpected(errObjectTampered);
    streams.push_back({part.Size, *plain});
  }
  return streams;
}

int64_t plainSize(const std::vector<dareStream>& streams) {
  int64_t size = 0;
  for (const auto& s : streams) size += s.plain;
  return size;
}

// Where plaintext byte `pos` lies: the stream, its first stored byte in the
// object, and the package within the stream. REQUIRES: pos < total plain.
struct dareSpot {
  size_t stream = 0;
  int64_t storedBefore = 0;
  int64_t plainInStream = 0;
};

dareSpot locate(const std::vector<dareStream>& streams, int64_t pos) {
  dareSpot s;
  int64_t plainBefore = 0;
  for (; s.stream < streams.size(); ++s.stream) {
    if (pos < plainBefore + streams[s.stream].plain) break;
    plainBefore += streams[s.stream].plain;
    s.storedBefore += streams[s.stream].stored;
  }
  s.plainInStream = pos - plainBefore;
  return s;
}

}  // namespace

Result<int64_t> ObjectInfo::DecryptedSize() const {
  if (!crypto::IsEncrypted(UserDefined)) return Unexpected(errObjectNotEncrypted);
  VORERERO_TRY(auto streams, dareStreams(*this));
  return plainSize(streams);
}

int64_t ObjectInfo::EncryptedSize() const { return crypto::DAREEncryptedSize(std::max<int64_t>(Size, 0)); }

Result<DecryptedRange> ObjectInfo::GetDecryptedRange(const HTTPRangeSpec* rs) const {
  if (!crypto::IsEncrypted(UserDefined)) return Unexpected(errObjectNotEncrypted);
  VORERERO_TRY(auto streams, dareStreams(*this));
  VORERERO_TRY(auto ol, GetOffsetLength(rs, plainSize(streams)));
  if (ol.Length == 0) return DecryptedRange{};

  // Reads start and end on whole packages: decryption authenticates each
  // package as a unit.
  dareSpot first = locate(streams, ol.Offset);
  dareSpot last = locate(streams, ol.Offset + ol.Length - 1);
  int64_t firstPackage = first.plainInStream / crypto::kDAREPayloadSize;
  int64_t lastPackage = last.plainInStream / crypto::kDAREPayloadSize;

  DecryptedRange r;
  r.EncOff = first.storedBefore + firstPackage * crypto::kDAREPackageSize;
  int64_t encEnd =
      last.storedBefore + std::min((lastPackage + 1) * crypto::kDAREPackageSize, streams[last.stream].stored);
  r.EncLength = encEnd - r.EncOff;
  r.SkipLen = first.plainInStream % crypto::kDAREPayloadSize;
  r.SeqNumber = static_cast<uint32_t>(firstPackage);
  r.PartStart = static_cast<int64_t>(first.stream);
  return r;
}

}  // namespace vorerero::cmd
