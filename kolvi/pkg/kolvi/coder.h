// Kolvi: the erasure code of one stripe geometry.
//
// A stripe of payload is cut into k data chunks of c bytes. Each of the m
// parity chunks is the XOR of the k data chunks laid over one another, chunk
// j shifted by j times the parity's angle (or by (k-1-j) times its absolute
// value for a negative angle): a discrete projection of the k-by-c byte grid.
// Any lost chunks can be rebuilt while at least as many parity chunks survive
// as data chunks were lost.
//
// A Coder is immutable once built, so any number of threads may encode and
// reconstruct with one Coder at a time, each on its own chunk buffers.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kolvi/pkg/kolvi/chunks.h"
#include "kolvi/pkg/kolvi/errors.h"
#include "kolvi/pkg/kolvi/multi_decode.h"
#include "kolvi/pkg/kolvi/profile.h"
#include "kolvi/pkg/kolvi/single_coder.h"
#include "pkg/base/error.h"

namespace kolvi {

// Largest k and largest m either constructor accepts.
inline constexpr std::int64_t kMaxChunkCount = 1024;
// Largest angle step: NewCoder never chooses more.
inline constexpr std::int64_t kMaxParameter = 512;
// Largest stripe (all k+m chunks) that NewCoderFromParam accepts; stored
// parameters come from other nodes and must not size huge buffers.
inline constexpr std::int64_t kMaxStoredStripeBytes = std::int64_t{1} << 30;

class Coder;

// A coder for new data: the angle step follows from the profile.
// Errors: "kolvi: invalid k, k=..." (k outside 1..kMaxChunkCount), "kolvi:
// invalid m, m=...", "kolvi: invalid payload size, payloadSize=..." (outside
// 1..k·(2^31-1)), ErrInvalidProfile, ErrPayloadTooSmall (the data chunk is
// below 2·(m/2)·step; retry with a larger payload), and whatever
// NewCoderFromParam refuses for the chosen step ("kolvi: stripe too large,
// ..."), so that every stripe it writes can be read back.
vorerero::Result<Coder> NewCoder(std::int64_t k, std::int64_t m, std::int64_t payloadSize, Profile profile);

// The coder of stored data, from the numbers kept in its metadata. The
// numbers may be hostile: besides the range checks of NewCoder it refuses a
// parameter outside 0..kMaxParameter ("kolvi: invalid parameter, param=..."),
// a parameter that does not fit k and m ("kolvi: invalid k+m/parameter, ...")
// and a stripe above kMaxStoredStripeBytes ("kolvi: stripe too large, ...").
vorerero::Result<Coder> NewCoderFromParam(std::int64_t k, std::int64_t m, std::int64_t payloadSize,
                                          std::int64_t parameter);

class Coder {
 public:
  std::int64_t K() const { return k_; }
  std::int64_t M() const { return m_; }
  std::int64_t PayloadSize() const { return payloadSize_; }
  // The angle step s; 0 when k or m is 1.
  std::int64_t Parameter() const { return parameter_; }
  // k data chunk sizes (all c), then the m parity chunk sizes.
  std::span<const std::int64_t> ChunkSizes() const { return chunkSizes_; }

  // k+m zero-filled buffers of the chunk sizes.
  std::vector<std::vector<char>> NewChunks() const;

  // Writes every byte of the m parity chunks from the k data chunks.
  // ErrInvalidChunks, before writing anything, unless the list holds k+m
  // chunks, each present and exactly of its size.
  vorerero::Error Encode(ChunkList chunks) const;

  // Rebuilds in place the chunks named in `missing` (strictly ascending
  // chunk indices). Every data chunk and every named parity chunk must be a
  // buffer of its exact size; a parity chunk that is present and not named is
  // used. A parity chunk that is absent and not named is neither used nor
  // rebuilt. Errors, before writing anything: ErrInvalidChunks (list length,
  // a chunk absent or of the wrong size, a missing list that is unsorted,
  // repeated or out of range), ErrTooFewParity.
  vorerero::Error Reconstruct(ChunkList chunks, std::span<const std::int64_t> missing) const;

  // The geometry, for tests and tools.
  std::span<const std::int64_t> angles() const { return angles_; }
  std::span<const detail::SingleCoder> singleCoders() const { return singleCoders_; }
  detail::MultiDecode multiDecode() const { return multiDecode_; }

 private:
  Coder() = default;
  friend Coder newCoderFromParam(std::int64_t k, std::int64_t m, std::int64_t payloadSize, std::int64_t parameter);

  bool chunkFits(ChunkList chunks, std::int64_t index) const;
  // Writes the parities k+p for p in `parities`. REQUIRES: sizes checked.
  void encodeParities(ChunkList chunks, std::span<const std::int64_t> parities) const;

  std::int64_t k_ = 0;
  std::int64_t m_ = 0;
  std::int64_t payloadSize_ = 0;
  std::int64_t parameter_ = 0;
  std::vector<std::int64_t> chunkSizes_;
  std::vector<std::int64_t> angles_;
  std::vector<detail::SingleCoder> singleCoders_;
  detail::MultiDecode multiDecode_ = nullptr;
};

namespace detail {

// The angle step of a new coder. ErrInvalidProfile, ErrPayloadTooSmall.
vorerero::Result<std::int64_t> computeStepSize(std::int64_t k, std::int64_t m, std::int64_t c, Profile profile);

}  // namespace detail
}  // namespace kolvi
