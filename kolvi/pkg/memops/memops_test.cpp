/*
 * Checks the span-level entry points, which add offsets to the buffers and call the kernel set
 * chosen at start-up. Copy, XOR and clear run in turn beside plain index loops on a second buffer,
 * and the whole buffers are compared, so a write outside the range fails as well as a wrong byte
 * inside it.
 */
#include "kolvi/pkg/memops/memops.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kolvi/pkg/memops/cpu_features.h"

namespace kolvi::memops {
namespace {

std::vector<char> randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<char> v(n);
  for (char& c : v) c = static_cast<char>(rng());
  return v;
}

TEST(MemopsTest, ChoosesTheWidestUsableFormBeforeMain) {
  EXPECT_STREQ(detail::activeKernels.name, detail::selectKernels(detail::probeCpu()).name);
}

TEST(MemopsTest, EntryPointsApplyOffsetsOfBothBuffers) {
  std::vector<char> dst = randomBytes(300, 1);
  const std::vector<char> src = randomBytes(200, 2);
  std::vector<char> want = dst;

  Memcpy(dst, 17, src, 3, 150);
  for (int i = 0; i < 150; ++i) want[17 + i] = src[3 + i];
  EXPECT_EQ(dst, want);

  // The XOR covers bytes 100 to 232 and so straddles the end of the copied range, 17 to 166: it
  // meets both changed and original bytes.
  Memxor(dst, 100, src, 50, 133);
  for (int i = 0; i < 133; ++i) want[100 + i] = static_cast<char>(want[100 + i] ^ src[50 + i]);
  EXPECT_EQ(dst, want);

  Memclr(dst, 5, 250);
  for (int i = 0; i < 250; ++i) want[5 + i] = 0;
  EXPECT_EQ(dst, want);

  // A zero count touches nothing, even at the very end of the buffers.
  Memcpy(dst, 300, src, 200, 0);
  Memxor(dst, 300, src, 200, 0);
  Memclr(dst, 300, 0);
  EXPECT_EQ(dst, want);
}

TEST(MemopsTest, XorTwiceRestoresTheDestination) {
  for (std::int64_t n : {1, 63, 4096, 300 * 1024}) {
    const std::vector<char> original = randomBytes(n + 11, 3);
    const std::vector<char> src = randomBytes(n + 5, 4);
    std::vector<char> dst = original;
    Memxor(dst, 11, src, 5, n);
    Memxor(dst, 11, src, 5, n);
    EXPECT_EQ(dst, original) << n;
  }
}

}  // namespace
}  // namespace kolvi::memops
