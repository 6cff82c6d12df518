/*
 * Turns k, m, a payload size and an angle step into the tables a Coder works from: chunk sizes,
 * angles, one coder per parity chunk and the decoder for several losses. NewCoder derives the step
 * from a profile and then passes through NewCoderFromParam, which repeats the checks and adds the
 * step and stripe limits before newCoderFromParam fills the tables without testing anything
 * itself. Counts are checked before the payload, and both before any size is computed, because the
 * later arithmetic relies on those bounds.
 */
#include "kolvi/pkg/kolvi/coder.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace kolvi {
namespace {

constexpr std::int64_t kMaxChunkSize = std::numeric_limits<std::int32_t>::max();
// Chunks above this size get block coders.
constexpr std::int64_t kLinearLimit = std::int64_t{16} * 1024;
constexpr std::int64_t kMinBlock = 4096;

std::int64_t chunkSizeOf(std::int64_t k, std::int64_t payloadSize) {
  // Equal to rounding the double quotient up: payloadSize <= k·(2^31-1)
  // and k <= kMaxChunkCount keep both exact.
  return (payloadSize + k - 1) / k;
}

vorerero::Error checkCounts(std::int64_t k, std::int64_t m) {
  if (k < 1 || k > kMaxChunkCount) return vorerero::errors::Errorf("kolvi: invalid k, k={}", k);
  if (m < 1 || m > kMaxChunkCount) return vorerero::errors::Errorf("kolvi: invalid m, m={}", m);
  return {};
}

bool payloadInRange(std::int64_t k, std::int64_t payloadSize) {
  return payloadSize >= 1 && payloadSize <= k * kMaxChunkSize;  // no overflow: k <= kMaxChunkCount
}

}  // namespace

// Parity i is chunk k + i and uses angles_[i] and singleCoders_[i], so these lists must keep the
// same order.
Coder newCoderFromParam(std::int64_t k, std::int64_t m, std::int64_t payloadSize, std::int64_t parameter) {
  Coder z;
  z.k_ = k;
  z.m_ = m;
  z.payloadSize_ = payloadSize;
  z.parameter_ = parameter;
  const std::int64_t c = chunkSizeOf(k, payloadSize);
  z.chunkSizes_.assign(k + m, c);

  // +h·s, -h·s, +(h-1)·s, ..., +s, -s, then 0 when m is odd.
  z.angles_.assign(m, 0);
  std::size_t next = 0;
  // With m = 5 and step 5 this fills 10, -10, 5, -5 and leaves the last 0. A step of 0 starts d at
  // 0, so the loop never runs.
  for (std::int64_t d = (m / 2) * parameter; d > 0; d -= parameter) {
    z.angles_[next++] = d;
    z.angles_[next++] = -d;
  }

  z.multiDecode_ = (k > detail::kStaticDecodeLimit || m > detail::kStaticDecodeLimit) ? detail::dynamicMultiDecode
                                                                                      : detail::staticMultiDecode;
  z.singleCoders_.reserve(m);
  for (std::int64_t i = 0; i < m; ++i) {
    const std::int64_t angle = z.angles_[i];
    const std::int64_t diff = (k - 1) * std::llabs(angle);
    z.chunkSizes_[k + i] += diff;
    // If diff exceeded c, the block would be longer than the chunk and size would turn negative,
    // so such a parity stays linear.
    if (c > kLinearLimit && diff < c) {
      const std::int64_t block = diff > kMinBlock ? diff : kMinBlock;
      // The remainder joins the last whole block, which keeps size a multiple of block: c = 16,385
      // and block = 4,096 give overflow 4,097 and size 12,288.
      const std::int64_t overflow = block + c % block;
      z.singleCoders_.emplace_back(detail::BlockCoder{.count = k,
                                                      .index = k + i,
                                                      .angle = angle,
                                                      .size = c - overflow,
                                                      .diff = diff,
                                                      .block = block,
                                                      .overflow = overflow});
    } else {
      z.singleCoders_.emplace_back(
          detail::LinearCoder{.count = k, .index = k + i, .angle = angle, .size = c, .diff = diff});
    }
  }
  return z;
}

namespace detail {

vorerero::Result<std::int64_t> computeStepSize(std::int64_t k, std::int64_t m, std::int64_t c, Profile profile) {
  // Past this line k - 1 and m / 2 are both at least 1, so the division below has a nonzero
  // divisor.
  if (k == 1 || m == 1) return 0;
  const std::optional<double> factor = stepFactor(profile);
  if (!factor) return vorerero::Unexpected(ErrInvalidProfile);
  const auto x = static_cast<std::int64_t>(std::ceil(*factor * static_cast<double>(c)));
  const std::int64_t h = m / 2;
  // Rounding down keeps the largest diff, (k-1)·h·s, within x unless the step has to be raised to
  // 1.
  std::int64_t s = x / ((k - 1) * h);
  if (s == 0) s = 1;
  if (s > kMaxParameter) s = kMaxParameter;
  // With k = m = 10 and s = 1 the chunk needs 10 bytes, so a payload of 90 (c = 9) is refused.
  if (c < 2 * h * s) return vorerero::Unexpected(ErrPayloadTooSmall);
  return s;
}

}  // namespace detail

vorerero::Result<Coder> NewCoder(std::int64_t k, std::int64_t m, std::int64_t payloadSize, Profile profile) {
  if (vorerero::Error err = checkCounts(k, m)) return vorerero::Unexpected(err);
  if (!payloadInRange(k, payloadSize)) {
    return vorerero::Unexpected(vorerero::errors::Errorf("kolvi: invalid payload size, payloadSize={}", payloadSize));
  }
  // Needed here because computeStepSize returns 0 for k or m of 1 before it looks at the profile.
  if (!detail::stepFactor(profile)) return vorerero::Unexpected(ErrInvalidProfile);
  const vorerero::Result<std::int64_t> s = detail::computeStepSize(k, m, chunkSizeOf(k, payloadSize), profile);
  if (!s) return vorerero::Unexpected(s.error());
  // Through the stored-numbers constructor, so that a stripe written with
  // this coder can always be rebuilt from its metadata (the stripe limit).
  return NewCoderFromParam(k, m, payloadSize, *s);
}

vorerero::Result<Coder> NewCoderFromParam(std::int64_t k, std::int64_t m, std::int64_t payloadSize,
                                          std::int64_t parameter) {
  if (vorerero::Error err = checkCounts(k, m)) return vorerero::Unexpected(err);
  // Must come before chunkSizeOf, whose sum payloadSize + k - 1 could overflow for a payload near
  // the 64-bit maximum.
  if (!payloadInRange(k, payloadSize)) {
    return vorerero::Unexpected(vorerero::errors::Errorf("kolvi: invalid payload size, payloadSize={}", payloadSize));
  }
  if (parameter < 0 || parameter > kMaxParameter) {
    return vorerero::Unexpected(vorerero::errors::Errorf("kolvi: invalid parameter, param={}", parameter));
  }
  // Refuses both mismatches. A step of 0 with k and m above 1 would give all parities angle 0 and
  // so identical contents.
  if ((k == 1 || m == 1) != (parameter == 0)) {
    return vorerero::Unexpected(
        vorerero::errors::Errorf("kolvi: invalid k+m/parameter, k+m={}+{}, param={}", k, m, parameter));
  }
  // All k+m chunks: (k+m)·c plus (k-1)·|a| per parity, where the |a| add up
  // to 2·s·(1 + ... + h). The bounds above keep this well inside 64 bits.
  const std::int64_t h = m / 2;
  // For 3+3 chunks, payload 3,000 and step 75 this is 6·1,000 + 2·75·1·2 = 6,300, the sum of the
  // chunk sizes.
  const std::int64_t stripe = (k + m) * chunkSizeOf(k, payloadSize) + (k - 1) * parameter * h * (h + 1);
  if (stripe > kMaxStoredStripeBytes) {
    return vorerero::Unexpected(vorerero::errors::Errorf("kolvi: stripe too large, k+m={}+{}, payloadSize={}, param={}",
                                                         k, m, payloadSize, parameter));
  }
  return newCoderFromParam(k, m, payloadSize, parameter);
}

std::vector<std::vector<char>> Coder::NewChunks() const {
  std::vector<std::vector<char>> chunks;
  chunks.reserve(chunkSizes_.size());
  for (std::int64_t size : chunkSizes_) chunks.emplace_back(size);
  return chunks;
}

// Indexes the list unchecked, so the caller must have compared its length with k + m first.
bool Coder::chunkFits(ChunkList chunks, std::int64_t index) const {
  return !chunks[index].empty() && std::ssize(chunks[index]) == chunkSizes_[index];
}

}  // namespace kolvi
