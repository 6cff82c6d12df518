// DARE: authenticated encryption of a byte stream as a sequence of packages
// that a reader opens one at a time, so a range is read by fetching only the
// packages that hold it.
//
// Format 2.0 (written and read): a package is a 16-byte header, the sealed
// payload (1 to 65536 bytes; every package but the final one is full) and
// the 16-byte tag. Header: [0] version 0x20, [1] cipher suite, [2-3] payload
// length - 1 (little-endian), [4-15] the stream's random nonce; the top bit
// of [4] marks the final package. The AEAD nonce is [4-15] with [12-15]
// (little-endian) XORed with the package's sequence number, which is not
// stored; the additional data is [0-3]. An empty plaintext is an empty stream.
//
// Format 1.0 (read only): [0] 0x10, [1-3] as in 2.0, [4-7] the sequence
// number (little-endian), [8-15] random; AEAD nonce [4-15], additional data
// [0-3]; there is no final flag and any package may be short.
//
// A reader keeps to the version and suite of the first package and, in 2.0,
// to its nonce: a stream that changes any of them was not written as one.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/io.h"

namespace vorerero::crypto::dare {

inline constexpr uint8_t kVersion10 = 0x10;
inline constexpr uint8_t kVersion20 = 0x20;

enum class CipherSuite : uint8_t { kAES256GCM = 0x00, kChaCha20Poly1305 = 0x01 };

using Key = std::array<uint8_t, 32>;
using Nonce = std::array<uint8_t, 12>;

struct Config {
  Key key{};
  // Sequence number of the first package.
  uint32_t sequenceNumber = 0;
  // Readers: the lowest format accepted (1.0 by default, 2.0 where 1.0 is
  // not to be accepted).
  uint8_t minVersion = kVersion10;
  // Writers: the suite to seal with; the default is AES-256-GCM where the
  // processor has AES instructions, ChaCha20-Poly1305 otherwise.
  std::optional<CipherSuite> suite;
  // Writers: the stream nonce; a fresh random one when not set. Only fixed
  // test vectors set it: a repeated nonce under one key breaks the cipher.
  std::optional<Nonce> nonce;
};

extern const vorerero::Error ErrUnsupportedVersion;      // "sio: unsupported version"
extern const vorerero::Error ErrUnsupportedCipher;       // "sio: unsupported cipher suite"
extern const vorerero::Error ErrInvalidPayloadSize;      // "sio: invalid payload size"
extern const vorerero::Error ErrAuthentication;          // "sio: authentication failed"
extern const vorerero::Error ErrNonceMismatch;           // "sio: header nonce mismatch"
extern const vorerero::Error ErrUnexpectedEOF;           // "sio: unexpected EOF"
extern const vorerero::Error ErrUnexpectedData;          // "sio: unexpected data after final package"
extern const vorerero::Error ErrSequenceNumberMismatch;  // "sio: sequence number mismatch"
extern const vorerero::Error ErrStreamTooLarge;          // "sio: stream is too large"

// The suite a writer uses when the config names none.
CipherSuite DefaultCipherSuite();

// A reader of the DARE 2.0 stream of src's bytes, produced as it is read
// (one package buffered). REQUIRES: src outlives the reader.
Result<std::unique_ptr<io::Reader>> NewEncryptReader(io::Reader& src, const Config& config);

// A reader of the plaintext of the DARE stream src; packages are read and
// authenticated only as their bytes are asked for. A failed package fails
// the read that reaches it, with no byte of it delivered.
// REQUIRES: src outlives the reader.
Result<std::unique_ptr<io::Reader>> NewDecryptReader(io::Reader& src, const Config& config);

// Buffer forms of the two readers.
Result<std::string> Encrypt(std::string_view plaintext, const Config& config);
Result<std::string> Decrypt(std::string_view stream, const Config& config);

}  // namespace vorerero::crypto::dare
