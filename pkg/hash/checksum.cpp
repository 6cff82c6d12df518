/*
 * Computes the five checksums piece by piece and converts them to and from their text forms. A
 * Checksummer works on either a CRC register or a digest hasher; the algorithm given at
 * construction decides which, and Update and Sum switch on it again. zlib handles CRC32 and the
 * table template the other two CRCs. The stored-record functions at the end put base64 values,
 * names and types together and parse them back.
 */
#include "pkg/hash/checksum.h"

#include <zlib.h>

#include <array>
#include <cctype>
#include <limits>

#include "pkg/base/encoding.h"

namespace vorerero::hash {

namespace {

// A reflected CRC of width T with polynomial Poly (reflected form), sliced
// by 8: eight tables advance the register a 64-bit word at a time. The
// register is kept inverted, as both CRC32C and CRC64NVME start from and end
// with all ones.
template <typename T, T Poly>
class ReflectedCRC {
 public:
  // Takes and returns the raw register, without the final inversion, so the result can be passed
  // in again with the next piece. Whole words go first and the last one to seven bytes singly;
  // both loops advance the register alike, so it does not matter where the input is cut.
  static T Update(T crc, std::string_view data) {
    const auto& t = tables();
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    size_t n = data.size();
    for (; n >= 8; n -= 8, p += 8) {
      uint64_t word = 0;
      // Puts p[0] in the lowest byte whatever the machine's byte order, and needs no alignment of
      // the data.
      for (int i = 7; i >= 0; --i) word = word << 8 | p[i];
      // The register meets the earliest bytes of the word; a 32-bit one touches only the first
      // four.
      word ^= static_cast<uint64_t>(crc);
      T next = 0;
      // Table k carries a byte past k further bytes. The first byte (i = 0) has seven behind it
      // and uses t[7], the last uses t[0].
      for (int i = 0; i < 8; ++i) next ^= t[7 - i][(word >> (8 * i)) & 0xff];
      crc = next;
    }
    for (; n > 0; --n, ++p) crc = t[0][(crc ^ *p) & 0xff] ^ shift8(crc);
    return crc;
  }

 private:
  using Tables = std::array<std::array<T, 256>, 8>;

  static T shift8(T v) { return static_cast<T>(v >> 8); }

  static const Tables& tables() {
    // Built once per instantiation on first use; the language makes this initialisation
    // thread-safe.
    static const Tables t = [] {
      Tables out{};
      for (unsigned b = 0; b < 256; ++b) {
        T v = b;
        // One step per bit: the bit shifted out at the low end decides whether the polynomial is
        // mixed in.
        for (int k = 0; k < 8; ++k) v = (v & 1) ? static_cast<T>((v >> 1) ^ Poly) : static_cast<T>(v >> 1);
        out[0][b] = v;
      }
      for (size_t s = 1; s < 8; ++s) {
        // Each entry is the previous table's entry moved on by one zero byte, so the tables must
        // be filled in ascending order.
        for (unsigned b = 0; b < 256; ++b) out[s][b] = out[0][out[s - 1][b] & 0xff] ^ shift8(out[s - 1][b]);
      }
      return out;
    }();
    return t;
  }
};

using CRC32C = ReflectedCRC<uint32_t, 0x82F63B78u>;
using CRC64NVME = ReflectedCRC<uint64_t, 0x9A6C9329AC4BC9B5ull>;

// Writes the low bytes of v, highest first: 0xcbf43926 with 4 bytes gives cb f4 39 26.
std::string bigEndian(uint64_t v, size_t bytes) {
  std::string out(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) out[bytes - 1 - i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// zlib inverts the register on entry and exit, so the value between calls is already a finished
// checksum. That is why CRC32 starts at 0 and Sum does not invert it.
uint64_t zlibCRC32(uint64_t crc, std::string_view data) {
  auto c = static_cast<uLong>(crc);
  while (!data.empty()) {
    // zlib takes the length as a uInt, so longer data is fed in chunks.
    size_t n = std::min<size_t>(data.size(), std::numeric_limits<uInt>::max());
    c = crc32(c, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(n));
    data.remove_prefix(n);
  }
  return c;
}

}  // namespace

const std::vector<ChecksumAlgorithm>& ChecksumAlgorithms() {
  static const std::vector<ChecksumAlgorithm> all = {ChecksumAlgorithm::kCRC32, ChecksumAlgorithm::kCRC32C,
                                                     ChecksumAlgorithm::kCRC64NVME, ChecksumAlgorithm::kSHA1,
                                                     ChecksumAlgorithm::kSHA256};
  return all;
}

std::string_view Name(ChecksumAlgorithm a) {
  switch (a) {
    case ChecksumAlgorithm::kCRC32:
      return "CRC32";
    case ChecksumAlgorithm::kCRC32C:
      return "CRC32C";
    case ChecksumAlgorithm::kCRC64NVME:
      return "CRC64NVME";
    case ChecksumAlgorithm::kSHA1:
      return "SHA1";
    case ChecksumAlgorithm::kSHA256:
      return "SHA256";
  }
  return "";
}

std::optional<ChecksumAlgorithm> ChecksumAlgorithmNamed(std::string_view name) {
  for (ChecksumAlgorithm a : ChecksumAlgorithms()) {
    std::string_view want = Name(a);
    // Equal sizes keep name[i] in range below.
    if (want.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < want.size() && same; ++i) {
      // The names from Name are upper case, so only the caller's text needs folding.
      same = std::toupper(static_cast<unsigned char>(name[i])) == want[i];
    }
    if (same) return a;
  }
  return std::nullopt;
}

std::string HeaderName(ChecksumAlgorithm a) {
  std::string out = "x-amz-checksum-";
  for (char c : Name(a)) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

size_t Size(ChecksumAlgorithm a) {
  switch (a) {
    case ChecksumAlgorithm::kCRC32:
    case ChecksumAlgorithm::kCRC32C:
      return 4;
    case ChecksumAlgorithm::kCRC64NVME:
      return 8;
    case ChecksumAlgorithm::kSHA1:
      return 20;
    case ChecksumAlgorithm::kSHA256:
      return 32;
  }
  return 0;
}

Checksummer::Checksummer(ChecksumAlgorithm a) : alg_(a) {
  switch (a) {
    case ChecksumAlgorithm::kSHA1:
      digest_.emplace(digest::Algorithm::kSHA1);
      break;
    case ChecksumAlgorithm::kSHA256:
      digest_.emplace(digest::Algorithm::kSHA256);
      break;
    case ChecksumAlgorithm::kCRC32:
      crc_ = 0;
      break;
    case ChecksumAlgorithm::kCRC32C:
      // All ones at the start and the inversion in Sum belong together; with no data they cancel
      // out to zero.
      crc_ = 0xFFFFFFFFu;
      break;
    case ChecksumAlgorithm::kCRC64NVME:
      crc_ = ~uint64_t{0};
      break;
  }
}

void Checksummer::Update(std::string_view data) {
  switch (alg_) {
    case ChecksumAlgorithm::kCRC32:
      crc_ = zlibCRC32(crc_, data);
      break;
    case ChecksumAlgorithm::kCRC32C:
      crc_ = CRC32C::Update(static_cast<uint32_t>(crc_), data);
      break;
    case ChecksumAlgorithm::kCRC64NVME:
      crc_ = CRC64NVME::Update(crc_, data);
      break;
    case ChecksumAlgorithm::kSHA1:
    case ChecksumAlgorithm::kSHA256:
      // The constructor fills digest_ for exactly these two algorithms, so it can be dereferenced
      // here and in Sum.
      digest_->Update(data);
      break;
  }
}

std::string Checksummer::Sum() const {
  switch (alg_) {
    case ChecksumAlgorithm::kCRC32:
      return bigEndian(crc_, 4);
    case ChecksumAlgorithm::kCRC32C:
      // The cast comes before the inversion so that only the 32 bits of the register are flipped.
      return bigEndian(~static_cast<uint32_t>(crc_), 4);
    case ChecksumAlgorithm::kCRC64NVME:
      return bigEndian(~crc_, 8);
    case ChecksumAlgorithm::kSHA1:
    case ChecksumAlgorithm::kSHA256:
      return digest_->Sum();
  }
  return {};
}

std::string Checksum(ChecksumAlgorithm a, std::string_view data) {
  Checksummer c(a);
  c.Update(data);
  return c.Sum();
}

std::optional<std::string> DecodeChecksum(ChecksumAlgorithm a, std::string_view base64) {
  Result<std::string> raw = encoding::Base64Decode(base64);
  // The size check refuses valid base64 of another algorithm: "y/Q5Jg==" holds 4 bytes, which
  // suits CRC32 but not SHA1.
  if (!raw || raw->size() != Size(a)) return std::nullopt;
  return *std::move(raw);
}

std::string StoredChecksum::Text() const {
  return std::string(Name(Algorithm)) + " " + Value + " " + std::string(Type());
}

std::optional<StoredChecksum> ParseStoredChecksum(std::string_view text) {
  size_t first = text.find(' ');
  size_t last = text.rfind(' ');
  // With no space first is npos, and with a single one first equals last; either way there are not
  // three fields.
  if (first == std::string_view::npos || first == last) return std::nullopt;
  std::optional<ChecksumAlgorithm> alg = ChecksumAlgorithmNamed(text.substr(0, first));
  std::string_view type = text.substr(last + 1);
  if (!alg || (type != "COMPOSITE" && type != "FULL_OBJECT")) return std::nullopt;
  // The value is whatever lies between the outer spaces, taken unchecked. In "CRC32 y/Q5Jg==
  // FULL_OBJECT" they are at 5 and 14, so it is the 8 characters from 6.
  return StoredChecksum{.Algorithm = *alg,
                        .Value = std::string(text.substr(first + 1, last - first - 1)),
                        .Composite = type == "COMPOSITE"};
}

StoredChecksum FullObjectChecksum(ChecksumAlgorithm a, std::string_view raw) {
  return {.Algorithm = a, .Value = encoding::Base64Encode(raw), .Composite = false};
}

// Hashes the raw checksum bytes, not their base64 text, and depends on the order of the parts. Two
// CRC32 parts feed 8 bytes in, and the value ends in "-2".
StoredChecksum CompositeChecksum(ChecksumAlgorithm a, const std::vector<std::string>& rawParts) {
  Checksummer c(a);
  for (const std::string& part : rawParts) c.Update(part);
  return {.Algorithm = a,
          .Value = encoding::Base64Encode(c.Sum()) + "-" + std::to_string(rawParts.size()),
          .Composite = true};
}

}  // namespace vorerero::hash
