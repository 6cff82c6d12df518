// SnappyFrameReader: decodes a stream in the Snappy framing format (stream
// identifier, then compressed or uncompressed chunks of at most 64 KiB, each
// with the masked CRC-32C of its data). Several framed streams may follow
// one another, as the parts of a compressed multipart object do.
//
// Thread safety: none.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/io.h"

namespace vorerero::cmd {

// The input is not a valid Snappy-framed stream (bad identifier, chunk,
// checksum or compressed block).
extern const Error errSnappyCorrupt;

class SnappyFrameReader final : public io::Reader {
 public:
  // REQUIRES: src outlives this reader.
  explicit SnappyFrameReader(io::Reader& src) : src_(src) {}

  // Input that ends inside a chunk fails with io::ErrUnexpectedEOF.
  Result<size_t> Read(std::span<char> buf) override;

 private:
  // Reads chunks until one yields data; false at a clean end of the input.
  Result<bool> nextChunk();

  io::Reader& src_;
  bool sawIdentifier_ = false;
  std::string chunk_;    // the chunk as read
  std::string decoded_;  // its data
  size_t pos_ = 0;       // bytes of decoded_ already delivered
};

// The masked CRC-32C (Castagnoli) that the framing format stores.
uint32_t snappyMaskedCRC(std::string_view data);

}  // namespace vorerero::cmd
