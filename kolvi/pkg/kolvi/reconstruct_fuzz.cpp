// Fuzz target of the decoder. The input picks a geometry (sometimes with
// hostile stored numbers), the stripe's bytes, a missing list (possibly
// unsorted, repeated or out of range), absent parities and mis-sized chunks.
// The outcome is checked against what Reconstruct promises: the right error
// with every buffer untouched, or every named chunk rebuilt exactly.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <span>
#include <vector>

#include "kolvi/pkg/kolvi/coder.h"

namespace {

// Consumes the input; reads past the end give zeros.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
    return v;
  }
  std::span<const std::uint8_t> rest() const { return {data_ + std::min(pos_, size_), size_ - std::min(pos_, size_)}; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "kolvi reconstruct fuzz: %s\n", what);
  std::abort();
}

constexpr std::int64_t kMaxFuzzStripe = std::int64_t{512} * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::uint8_t mode = in.byte();
  std::int64_t k, m, payload, param;
  if (mode % 8 == 0) {
    // Raw stored numbers, as a hostile node could send them.
    k = static_cast<std::int64_t>(in.u64());
    m = static_cast<std::int64_t>(in.u64());
    payload = static_cast<std::int64_t>(in.u64());
    param = static_cast<std::int64_t>(in.u64());
  } else {
    k = in.byte() % 16 + 1;
    m = in.byte() % 14 + 1;
    // Mostly small chunks; a quarter just above the block-coder threshold.
    const std::int64_t c =
        (mode & 6) == 6 ? 16385 + (in.byte() << 8 | in.byte()) % 8000 : (in.byte() << 8 | in.byte()) % 3000 + 1;
    payload = k * c - in.byte() % k;
    param = (k == 1 || m == 1) ? 0 : in.byte() % (mode & 1 ? 9 : 513);
  }
  vorerero::Result<kolvi::Coder> z = kolvi::NewCoderFromParam(k, m, payload, param);
  if (!z) return 0;
  const std::span<const std::int64_t> sizes = z->ChunkSizes();
  if (std::reduce(sizes.begin(), sizes.end(), std::int64_t{0}) > kMaxFuzzStripe) return 0;
  k = z->K();
  m = z->M();

  std::vector<std::vector<char>> original = z->NewChunks();
  const std::span<const std::uint8_t> seed = in.rest();
  std::uint64_t x = 0x9E3779B97F4A7C15ull ^ seed.size();
  for (std::uint8_t b : seed.first(std::min<std::size_t>(seed.size(), 16))) x = x * 131 + b;
  for (std::int64_t j = 0; j < k; ++j) {
    for (char& c : original[j]) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x);
    }
  }
  std::vector<std::span<char>> originalSpans = kolvi::ChunkSpans(original);
  if (z->Encode(originalSpans)) fail("encode of a valid stripe failed");

  // The request.
  std::vector<std::int64_t> missing(in.byte() % (k + m + 3));
  for (std::int64_t& i : missing) i = static_cast<std::int64_t>(in.byte() % (k + m + 4)) - 2;
  if (in.byte() % 4 != 0) {
    // Mostly well-formed lists, so the decoding paths are reached.
    std::erase_if(missing, [&](std::int64_t i) { return i < 0 || i >= k + m; });
    std::sort(missing.begin(), missing.end());
    missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  }
  std::vector<std::vector<char>> damaged = original;
  std::vector<std::span<char>> spans = kolvi::ChunkSpans(damaged);
  const std::uint8_t dropBits = in.byte();
  for (std::int64_t p = 0; p < m; ++p) {
    if (dropBits >> (p % 8) & 1) spans[k + p] = {};
  }
  const std::uint8_t sizeFault = in.byte();
  if (sizeFault < 16) {
    const std::int64_t i = sizeFault % (k + m);
    if (!spans[i].empty()) spans[i] = spans[i].first(spans[i].size() - 1);
  } else if (sizeFault < 24) {
    spans.pop_back();
  }
  for (std::int64_t i : missing) {
    if (i >= 0 && i < std::ssize(damaged)) std::memset(damaged[i].data(), 0x5C, damaged[i].size());
  }

  // What Reconstruct must answer.
  bool valid = std::ssize(spans) == k + m;
  for (std::size_t i = 0; valid && i < missing.size(); ++i) {
    valid = missing[i] >= 0 && missing[i] < k + m && (i == 0 || missing[i] > missing[i - 1]);
  }
  const auto named = [&](std::int64_t i) { return std::find(missing.begin(), missing.end(), i) != missing.end(); };
  for (std::int64_t i = 0; valid && i < k + m; ++i) {
    const bool mustFit = i < k || named(i) || !spans[i].empty();
    if (mustFit && std::ssize(spans[i]) != sizes[i]) valid = false;
  }
  std::int64_t lostData = 0, available = 0;
  for (std::int64_t i : missing) lostData += i < k;
  for (std::int64_t p = k; valid && p < k + m; ++p) available += !spans[p].empty() && !named(p);

  const std::vector<std::vector<char>> before = damaged;
  const vorerero::Error err = z->Reconstruct(spans, missing);
  if (!valid || (lostData > 0 && available < lostData)) {
    if (err != (valid ? kolvi::ErrTooFewParity : kolvi::ErrInvalidChunks)) fail("wrong error");
    if (damaged != before) fail("a refused request wrote bytes");
    return 0;
  }
  if (err) fail("valid request refused");
  for (std::int64_t i = 0; i < k + m; ++i) {
    if (damaged[i] != (named(i) ? original[i] : before[i])) fail("wrong bytes after reconstruct");
  }
  return 0;
}
