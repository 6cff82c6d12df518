/*
 * Maps a plaintext range to stored bytes by finding the streams that hold its first and last byte,
 * then rounding out to whole packages.
 */
#include "cmd/crypto/dare_range.h"

#include <algorithm>

#include "cmd/crypto/dare_size.h"

namespace vorerero::crypto {

namespace {

// Where plaintext byte pos lies: the stream, the stored bytes before it
// and the plaintext offset inside it. REQUIRES: pos < total plaintext.
struct spot {
  size_t stream = 0;
  int64_t storedBefore = 0;
  int64_t plainInStream = 0;
};

spot locate(std::span<const int64_t> plainSizes, int64_t pos) {
  spot s;
  int64_t plainBefore = 0;
  // An empty stream holds no byte, so the comparison steps over it.
  for (; s.stream < plainSizes.size(); ++s.stream) {
    if (pos < plainBefore + plainSizes[s.stream]) break;
    plainBefore += plainSizes[s.stream];
    s.storedBefore += DAREEncryptedSize(plainSizes[s.stream]);
  }
  s.plainInStream = pos - plainBefore;
  return s;
}

}  // namespace

DareRange MapDareRange(std::span<const int64_t> plainSizes, int64_t offset, int64_t length) {
  if (length <= 0 || plainSizes.empty()) return {};
  const spot first = locate(plainSizes, offset);
  const spot last = locate(plainSizes, offset + length - 1);
  const int64_t firstPackage = first.plainInStream / kDAREPayloadSize;
  const int64_t lastPackage = last.plainInStream / kDAREPayloadSize;

  DareRange r;
  r.EncOff = first.storedBefore + firstPackage * kDAREPackageSize;
  // The min covers a short last package. For one stream of 65636 bytes, offset 65540 and length
  // 10, both ends lie in package 1: EncOff is 65568, the end is min(131136, 65700), EncLength is
  // 132 and SkipLen is 4.
  const int64_t encEnd =
      last.storedBefore + std::min((lastPackage + 1) * kDAREPackageSize, DAREEncryptedSize(plainSizes[last.stream]));
  r.EncLength = encEnd - r.EncOff;
  r.SkipLen = first.plainInStream % kDAREPayloadSize;
  r.SeqNumber = static_cast<uint32_t>(firstPackage);
  r.PartStart = static_cast<int64_t>(first.stream);
  return r;
}

}  // namespace vorerero::crypto
