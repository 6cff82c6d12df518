#include "kolvi/pkg/memops/kernels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kolvi/pkg/memops/cpu_features.h"

namespace kolvi::memops::detail {
namespace {

enum class Op { kCopy, kClear, kXor };

constexpr std::int64_t kGuard = 64;
constexpr std::int64_t kStream = std::int64_t{256} * 1024;
constexpr std::int64_t kMaxCount = kStream + std::int64_t{3} * 64;

// Source and destination areas with guard bytes on both sides, the
// destination area aligned to 64 so that a destination offset is also its
// misalignment against every block width.
class Arena {
 public:
  explicit Arena(std::int64_t maxCount = kMaxCount)
      : dstStore_(maxCount + 4 * kGuard), srcStore_(maxCount + 4 * kGuard) {
    std::mt19937_64 rng(42);
    for (char& c : dstStore_) c = static_cast<char>(rng());
    for (char& c : srcStore_) c = static_cast<char>(rng());
    initial_ = dstStore_;
  }
  char* dstBase() { return align(dstStore_.data()) + kGuard; }
  const char* srcBase() { return align(srcStore_.data()) + kGuard; }
  void reset() { dstStore_ = initial_; }
  std::vector<char>& dstStore() { return dstStore_; }

 private:
  static char* align(char* p) {
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    return p + ((64 - a % 64) % 64);
  }
  std::vector<char> dstStore_, srcStore_, initial_;
};

// Room for the streamed bodies, made on first use.
Arena& bigArena() {
  static Arena arena(kClearStreamBytes + std::int64_t{4} * 64);
  return arena;
}

void referenceLoop(Op op, char* d, const char* s, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) {
    switch (op) {
      case Op::kCopy:
        d[i] = s[i];
        break;
      case Op::kClear:
        d[i] = 0;
        break;
      case Op::kXor:
        d[i] = static_cast<char>(d[i] ^ s[i]);
        break;
    }
  }
}

void runKernel(const KernelSet& set, Op op, char* d, const char* s, std::int64_t n) {
  switch (op) {
    case Op::kCopy:
      set.copy(d, s, n);
      break;
    case Op::kClear:
      set.clear(d, n);
      break;
    case Op::kXor:
      set.xorInto(d, s, n);
      break;
  }
}

struct FormCase {
  const KernelSet* set;
  bool (*usable)();
};

bool always() { return true; }
bool avx2Usable() { return hasAVX2(probeCpu()); }
bool avx512Usable() { return hasAVX512F(probeCpu()); }
bool avx512bwUsable() { return hasAVX512BW(probeCpu()); }
bool avx512vbmiUsable() { return hasAVX512VBMI(probeCpu()); }

class KernelGridTest : public ::testing::TestWithParam<FormCase> {
 protected:
  void SetUp() override {
    if (!GetParam().usable()) GTEST_SKIP() << GetParam().set->name << " not usable on this machine";
  }

  // Runs one case against the byte loop; the whole destination area, guards
  // included, must match.
  void check(Op op, std::int64_t dstOff, std::int64_t srcOff, std::int64_t n) {
    arena_.reset();
    std::vector<char> expected = arena_.dstStore();
    const std::ptrdiff_t base = arena_.dstBase() - arena_.dstStore().data();
    referenceLoop(op, expected.data() + base + dstOff, arena_.srcBase() + srcOff, n);
    runKernel(*GetParam().set, op, arena_.dstBase() + dstOff, arena_.srcBase() + srcOff, n);
    ASSERT_TRUE(expected == arena_.dstStore()) << GetParam().set->name << " op=" << static_cast<int>(op)
                                               << " dstOff=" << dstOff << " srcOff=" << srcOff << " n=" << n;
  }

  static Arena arena_;
};

Arena KernelGridTest::arena_;

TEST_P(KernelGridTest, MatchesByteLoopOnEveryCountAndOffset) {
  const std::int64_t w = GetParam().set->width;
  // 3 and 5 are below the lead of most misaligned offsets: all-tail cases.
  const std::vector<std::int64_t> counts = {0, 1, 3, 5, 7, 8, 9, w - 1, w, w + 1, 4 * w - 1, 4 * w, 4 * w + 1};
  for (Op op : {Op::kCopy, Op::kClear, Op::kXor}) {
    for (std::int64_t off = 0; off < w; ++off) {
      const std::int64_t srcOff = (off * 13 + 5) % 61;
      for (std::int64_t n : counts) check(op, off, srcOff, n);
      // Bodies of many blocks (and a remainder), after the lead that aligns
      // this offset.
      const std::int64_t lead = (w - off % w) % w;
      for (std::int64_t n : {lead + kStream - 1, lead + kStream, lead + kStream + w - 1}) {
        check(op, off, srcOff, n);
      }
      if (HasFatalFailure()) return;
    }
  }
}

// Copies and clears whose body reaches the streaming size, at a few
// misalignments; the guards around them must hold.
TEST_P(KernelGridTest, StreamedBodiesMatchByteLoop) {
  const std::int64_t w = GetParam().set->width;
  for (const auto& [op, from] : {std::pair{Op::kCopy, kCopyStreamBytes}, std::pair{Op::kClear, kClearStreamBytes}}) {
    for (std::int64_t off : {std::int64_t{0}, std::int64_t{1}, w - 1}) {
      const std::int64_t lead = (w - off % w) % w;
      for (std::int64_t n : {lead + from - 1, lead + from + w + 3}) {
        bigArena().reset();
        std::vector<char> expected = bigArena().dstStore();
        const std::ptrdiff_t base = bigArena().dstBase() - bigArena().dstStore().data();
        referenceLoop(op, expected.data() + base + off, bigArena().srcBase() + 7, n);
        runKernel(*GetParam().set, op, bigArena().dstBase() + off, bigArena().srcBase() + 7, n);
        ASSERT_TRUE(expected == bigArena().dstStore())
            << GetParam().set->name << " op=" << static_cast<int>(op) << " off=" << off << " n=" << n;
      }
    }
  }
}

// dst = XOR of 1..13 sources (or dst ^= it), every count below a few
// vectors, sources at their own misalignments. The plain kernel never reads
// the destination; the accumulating one must read every byte before it
// changes it, ends included.
TEST_P(KernelGridTest, SourcesMatchByteLoop) {
  const KernelSet& set = *GetParam().set;
  const std::int64_t w = set.width;
  constexpr std::int64_t kSpan = 1024;
  std::mt19937_64 rng(7);
  std::vector<char> srcStore(14 * kSpan);
  for (char& c : srcStore) c = static_cast<char>(rng());
  std::vector<char> dst(kSpan + 2 * kGuard), want;
  for (const bool into : {false, true}) {
    for (std::int64_t count = 1; count <= 13; ++count) {
      for (std::int64_t n = 0; n <= 4 * w + 1; ++n) {
        const std::int64_t off = (n * 7 + count) % w;
        std::vector<const char*> src;
        for (std::int64_t j = 0; j < count; ++j) src.push_back(srcStore.data() + j * kSpan + (n * 3 + j * 5) % 64);
        for (char& c : dst) c = static_cast<char>(rng());
        want = dst;
        for (std::int64_t i = 0; i < n; ++i) {
          char x = into ? want[kGuard + off + i] : char{0};
          for (const char* p : src) x = static_cast<char>(x ^ p[i]);
          want[kGuard + off + i] = x;
        }
        (into ? set.xorSourcesInto : set.xorSources)(dst.data() + kGuard + off, src.data(), count, n);
        ASSERT_TRUE(dst == want) << set.name << " into=" << into << " count=" << count << " n=" << n << " off=" << off;
      }
    }
  }
}

// p[i] ^= q[i] ^ p[i-lag] in ascending order, with and without q: every lag up to two vectors and lags
// around each further vector, every count below a few vectors, at changing
// misalignments; the bytes before p are read only, the guards after p+n
// untouched.
TEST_P(KernelGridTest, LaggedMatchesByteLoop) {
  const KernelSet& set = *GetParam().set;
  const std::int64_t w = set.width;
  std::mt19937_64 rng(9);
  constexpr std::int64_t kLead = std::int64_t{14} * 64;
  std::vector<char> buf(kLead + std::int64_t{6} * 64 + 2 * kGuard), want, src(size_t{6} * 64);
  std::vector<std::int64_t> lags;
  for (std::int64_t lag = 1; lag <= 2 * 64 + 2; ++lag) lags.push_back(lag);
  for (std::int64_t q = 2; q <= 13; ++q) {
    for (std::int64_t lag : {q * 64 - 1, q * 64, q * 64 + 37}) lags.push_back(lag);
  }
  for (const bool withSource : {false, true}) {
    for (const std::int64_t lag : lags) {
      for (std::int64_t n = 0; n <= 4 * w + 1; ++n) {
        const std::int64_t off = kLead + (n * 5 + lag) % w;
        const char* q = withSource ? src.data() + (n * 3 + lag) % w : nullptr;
        for (char& c : buf) c = static_cast<char>(rng());
        for (char& c : src) c = static_cast<char>(rng());
        want = buf;
        for (std::int64_t i = 0; i < n; ++i) {
          want[off + i] = static_cast<char>(want[off + i] ^ want[off + i - lag] ^ (q != nullptr ? q[i] : 0));
        }
        set.xorLagged(buf.data() + off, q, n, lag);
        ASSERT_TRUE(buf == want) << set.name << " lag=" << lag << " n=" << n << " off=" << off
                                 << " source=" << withSource;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, KernelGridTest,
                         ::testing::Values(FormCase{&kSSE2, always}, FormCase{&kAVX2, avx2Usable},
                                           FormCase{&kAVX512, avx512Usable}, FormCase{&kAVX512BW, avx512bwUsable},
                                           FormCase{&kAVX512VBMI, avx512vbmiUsable}),
                         [](const auto& info) { return std::string(info.param.set->name); });

}  // namespace
}  // namespace kolvi::memops::detail
