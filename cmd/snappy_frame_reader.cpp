/*
 * Turns Snappy-framed input into plain bytes on demand. Read serves what is left of the last
 * decoded chunk and calls nextChunk only when that is used up, so one decoded chunk is held at a
 * time. nextChunk loops past identifiers and chunks without data, and reports a chunk only after
 * its length, block and checksum have passed. An error therefore comes before any byte of the
 * chunk that caused it.
 */
#include "cmd/snappy_frame_reader.h"

#include <snappy.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "pkg/base/crc32c.h"

namespace vorerero::cmd {

const Error errSnappyCorrupt = errors::New("snappy: corrupt input");

namespace {

constexpr uint8_t kChunkCompressed = 0x00;
constexpr uint8_t kChunkUncompressed = 0x01;
constexpr uint8_t kChunkStreamIdentifier = 0xff;
constexpr std::string_view kStreamIdentifier = "sNaPpY";
constexpr size_t kMaxBlockSize = 65536;
constexpr size_t kChecksumSize = 4;

// Little-endian, built from the last byte down: 01 02 00 00 gives 0x0201, that is 513.
uint32_t readLE32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace

// Rotates the CRC right by 15 bits and adds a constant modulo 2^32: a CRC of 0x00008000 rotates to
// 1 and gives 0xa282ead9.
uint32_t snappyMaskedCRC(std::string_view data) {
  uint32_t c = crc32c::Value(data);
  return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}

Result<size_t> SnappyFrameReader::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  if (pos_ == decoded_.size()) {
    auto more = nextChunk();
    if (!more) {
      // nextChunk may have left data in decoded_ that failed its checksum; without this reset the
      // next Read would deliver it.
      decoded_.clear();
      pos_ = 0;
      return Unexpected(more.error());
    }
    if (!*more) return 0;
  }
  size_t n = std::min(buf.size(), decoded_.size() - pos_);
  std::memcpy(buf.data(), decoded_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<bool> SnappyFrameReader::nextChunk() {
  for (;;) {
    char header[4];
    VORERERO_TRY(auto got, io::ReadFull(src_, header));
    if (got == 0) return false;
    auto type = static_cast<uint8_t>(header[0]);
    size_t length = static_cast<unsigned char>(header[1]) | (static_cast<unsigned char>(header[2]) << 8) |
                    (static_cast<size_t>(static_cast<unsigned char>(header[3])) << 16);
    // The largest legal chunk holds a checksum and a worst-case compressed
    // 64 KiB block; anything larger is refused before it is read.
    if (length > kChecksumSize + snappy::MaxCompressedLength(kMaxBlockSize)) return Unexpected(errSnappyCorrupt);
    chunk_.resize(length);
    VORERERO_TRY(auto body, io::ReadFull(src_, chunk_));
    // A count of 0 was a clean end at the header above; after a header that announced data it
    // means the chunk was cut.
    if (body != length) return Unexpected(io::ErrUnexpectedEOF);

    if (type == kChunkStreamIdentifier) {
      if (chunk_ != kStreamIdentifier) return Unexpected(errSnappyCorrupt);
      sawIdentifier_ = true;
      continue;
    }
    if (!sawIdentifier_) return Unexpected(errSnappyCorrupt);
    if (type == kChunkCompressed || type == kChunkUncompressed) {
      if (length < kChecksumSize) return Unexpected(errSnappyCorrupt);
      std::string_view data(chunk_.data() + kChecksumSize, length - kChecksumSize);
      if (type == kChunkCompressed) {
        size_t n = 0;
        // The size the block claims is checked before decompression, so a small chunk cannot make
        // decoded_ grow past 64 KiB.
        if (!snappy::GetUncompressedLength(data.data(), data.size(), &n) || n > kMaxBlockSize ||
            !snappy::Uncompress(data.data(), data.size(), &decoded_)) {
          return Unexpected(errSnappyCorrupt);
        }
      } else {
        if (data.size() > kMaxBlockSize) return Unexpected(errSnappyCorrupt);
        decoded_.assign(data);
      }
      if (snappyMaskedCRC(decoded_) != readLE32(chunk_.data())) return Unexpected(errSnappyCorrupt);
      pos_ = 0;
      // Returning true without data would make Read give 0, which means the end of the input.
      if (decoded_.empty()) continue;
      return true;
    }
    // Reserved unskippable chunk types fail; padding (0xfe) and the reserved
    // skippable ones (0x80-0xfd) carry nothing for us.
    if (type < 0x80) return Unexpected(errSnappyCorrupt);
  }
}

}  // namespace vorerero::cmd
