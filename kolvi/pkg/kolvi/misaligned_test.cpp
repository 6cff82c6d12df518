// The coder on chunk buffers at every alignment, each between guard bytes:
// the bytes must match the definition and nothing outside a chunk may change.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "kolvi/pkg/kolvi/coder.h"
#include "kolvi/pkg/kolvi/testing/forms.h"
#include "kolvi/pkg/kolvi/testing/reference.h"

namespace kolvi {
namespace {

// Guard bytes laid down on each side of a chunk, so at least 160 separate two neighbours.
constexpr std::int64_t kGuard = 80;
constexpr char kGuardByte = 0x3D;

// One allocation holding every chunk at its own misalignment (0..63 against
// a 64-byte boundary), with guard bytes before and after each.
class GuardedStripe {
 public:
  // Offsets are first planned against a 64-byte boundary, then applied to the real allocation, so
  // the misalignments depend on the seed and not on the allocator. The first chunk, for example,
  // starts at 64 + 80 = 144 plus a random 0..63.
  GuardedStripe(std::span<const std::int64_t> sizes, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::int64_t> starts;
    std::int64_t total = 64;
    for (std::int64_t s : sizes) {
      total = (total + 63) / 64 * 64 + kGuard;
      starts.push_back(total + static_cast<std::int64_t>(rng() % 64));
      total = starts.back() + s + kGuard;
    }
    // The extra 64 bytes leave room for skipping up to 63 to reach the boundary.
    store_.assign(total + 64, kGuardByte);
    const auto base = reinterpret_cast<std::uintptr_t>(store_.data());
    // The outer modulo turns a skip of 64 into 0 when the store is already aligned; a remainder of
    // 16 skips 48.
    char* aligned = store_.data() + (64 - base % 64) % 64;
    for (std::size_t i = 0; i < sizes.size(); ++i) spans_.emplace_back(aligned + starts[i], sizes[i]);
    // Parity chunks get noise too, so Encode cannot pass by relying on zeroed output.
    for (std::int64_t i = 0; i < std::ssize(spans_); ++i) {
      for (char& c : spans_[i]) c = static_cast<char>(rng());
    }
  }
  std::vector<std::span<char>>& spans() { return spans_; }
  // Every byte outside the chunks still holds the guard value.
  bool guardsIntact() const {
    std::size_t chunk = 0;
    for (std::size_t x = 0; x < store_.size(); ++x) {
      const char* p = store_.data() + x;
      if (chunk < spans_.size() && p == spans_[chunk].data()) {
        // One less than the size, because the loop's own ++x makes the last step.
        x += spans_[chunk].size() - 1;
        ++chunk;
        continue;
      }
      if (*p != kGuardByte) return false;
    }
    // Also false if the walk did not meet every chunk, which it can only do in address order.
    return chunk == spans_.size();
  }

 private:
  std::vector<char> store_;
  // Views into store_, in address order; a copied stripe would still view the original's bytes.
  std::vector<std::span<char>> spans_;
};

std::vector<char> copyOf(std::span<const char> s) { return {s.begin(), s.end()}; }

// Entries of missing count data chunks from 0 and parities from k: in Tiny, with k = 3, {0, 2, 4}
// loses two data chunks and the second parity.
struct Case {
  const char* name;
  std::int64_t k, m, c, param;
  std::vector<std::int64_t> missing;
};

class MisalignedTest : public ::testing::TestWithParam<Case> {};

TEST_P(MisalignedTest, EncodeAndRebuildStayInsideTheirChunks) {
  const Case& t = GetParam();
  vorerero::Result<Coder> z = NewCoderFromParam(t.k, t.m, t.k * t.c, t.param);
  ASSERT_TRUE(z) << z.error().Message();
  // Under every vector form the machine runs.
  for (const memops::detail::KernelSet* form : testing::UsableForms()) {
    SCOPED_TRACE(form->name);
    const testing::ForcedForm forced(*form);
    // The seed fixes both placement and contents, so a reported seed is enough to repeat a
    // failure.
    for (std::uint64_t seed = 1; seed <= 24; ++seed) {
      GuardedStripe stripe(z->ChunkSizes(), seed);
      std::vector<std::span<char>>& spans = stripe.spans();
      ASSERT_FALSE(z->Encode(spans));
      ASSERT_TRUE(stripe.guardsIntact()) << "encode, seed " << seed;
      std::vector<std::vector<char>> data, want;
      for (std::int64_t j = 0; j < t.k; ++j) data.push_back(copyOf(spans[j]));
      for (std::int64_t i = 0; i < t.m; ++i) {
        ASSERT_EQ(copyOf(spans[t.k + i]), testing::ReferenceParity(data, z->angles()[i])) << "seed " << seed;
      }
      // Taken once the parities have matched the reference, so rebuilt parities are held to
      // correct bytes as well.
      for (std::span<char> s : spans) want.push_back(copyOf(s));

      std::mt19937_64 rng(seed);
      // Noise replaces the lost chunks; otherwise their old, correct bytes would hide a rebuild
      // that wrote nothing.
      for (std::int64_t i : t.missing) {
        for (char& c : spans[i]) c = static_cast<char>(rng());
      }
      ASSERT_FALSE(z->Reconstruct(spans, t.missing));
      ASSERT_TRUE(stripe.guardsIntact()) << "reconstruct, seed " << seed;
      // Survivors are compared too, since rebuilding must leave them unchanged.
      for (std::int64_t i = 0; i < t.k + t.m; ++i) {
        ASSERT_EQ(copyOf(spans[i]), want[i]) << "seed " << seed << " chunk " << i;
      }
    }
  }
}

// Chunks below one vector, around a few vectors, and block-coded ones.
INSTANTIATE_TEST_SUITE_P(
    Cases, MisalignedTest,
    ::testing::Values(Case{"Tiny", 3, 3, 7, 1, {0, 2, 4}}, Case{"BelowOneVector", 4, 2, 50, 3, {1, 2}},
                      Case{"FewVectors", 6, 4, 333, 7, {0, 1, 2, 8}}, Case{"TierChunks", 8, 4, 2048, 10, {0, 1, 2, 3}},
                      Case{"SingleLoss", 5, 3, 1001, 11, {3, 6}}, Case{"BlockCoded", 4, 3, 20000, 100, {0, 3, 5}},
                      Case{"BlockCodedSpread", 8, 4, 17001, 61, {0, 3, 5, 7}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kolvi
