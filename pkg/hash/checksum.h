// The additional checksums of S3 uploads (x-amz-checksum-<algorithm>):
// CRC32 (zlib), CRC32C and CRC64NVME (our table kernel), SHA-1 and SHA-256
// (OpenSSL). Values travel as base64 of the big-endian checksum bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/digest.h"

namespace vorerero::hash {

enum class ChecksumAlgorithm { kCRC32, kCRC32C, kCRC64NVME, kSHA1, kSHA256 };

// Every algorithm, in the order S3 documents them.
const std::vector<ChecksumAlgorithm>& ChecksumAlgorithms();
// "CRC32", "CRC32C", "CRC64NVME", "SHA1", "SHA256".
std::string_view Name(ChecksumAlgorithm a);
// From a name in any case ("crc32c", "SHA256").
std::optional<ChecksumAlgorithm> ChecksumAlgorithmNamed(std::string_view name);
// The header that carries it: "x-amz-checksum-crc32", ...
std::string HeaderName(ChecksumAlgorithm a);
// The length of its raw value in bytes.
size_t Size(ChecksumAlgorithm a);

// An incremental checksum. Thread safety: none.
class Checksummer {
 public:
  explicit Checksummer(ChecksumAlgorithm a);
  void Update(std::string_view data);
  // The raw checksum of everything so far; the checksummer may go on.
  std::string Sum() const;
  ChecksumAlgorithm Algorithm() const { return alg_; }

 private:
  ChecksumAlgorithm alg_;
  uint64_t crc_ = 0;  // the running register of the CRC algorithms
  std::optional<digest::Hasher> digest_;
};

std::string Checksum(ChecksumAlgorithm a, std::string_view data);

// The raw value of a base64 text of algorithm a, or nothing when the text
// is no padded base64 of the algorithm's size.
std::optional<std::string> DecodeChecksum(ChecksumAlgorithm a, std::string_view base64);

// An object's or part's checksum as the registry keeps it (text
// "ALGORITHM value TYPE"): a full-object checksum, or for a multipart object
// the composite one, the checksum of its parts' checksums ("value-N").
struct StoredChecksum {
  ChecksumAlgorithm Algorithm = ChecksumAlgorithm::kCRC32;
  std::string Value;  // base64, with "-N" when composite
  bool Composite = false;

  std::string Text() const;
  // "FULL_OBJECT" or "COMPOSITE".
  std::string_view Type() const { return Composite ? "COMPOSITE" : "FULL_OBJECT"; }
  friend bool operator==(const StoredChecksum&, const StoredChecksum&) = default;
};
// The record of a text Text wrote; nothing for empty or foreign text.
std::optional<StoredChecksum> ParseStoredChecksum(std::string_view text);
// The full-object record of a raw value.
StoredChecksum FullObjectChecksum(ChecksumAlgorithm a, std::string_view raw);
// The composite record of the parts' raw values, in part order.
StoredChecksum CompositeChecksum(ChecksumAlgorithm a, const std::vector<std::string>& rawParts);

}  // namespace vorerero::hash
