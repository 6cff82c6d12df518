/*
 * Splits the range wherever a term starts or stops covering it, then handles each stretch between
 * neighbouring cuts with one call over the terms that cover it. The two entry points built on this
 * share runSized, which supplies the scratch room, and differ only in whether the old destination
 * bytes take part. The per-term variant makes no cuts: it copies the first term, then XORs in the
 * others, each clipped to its overlap.
 */
#include "kolvi/pkg/kolvi/shifted_xor.h"

#include <algorithm>
#include <array>
#include <vector>

#include "kolvi/pkg/memops/memops.h"

namespace kolvi::detail {
namespace {

// Fixed room for the usual geometries; larger k fall back to the heap.
constexpr std::size_t kFixedTerms = 32;

// With `into` the destination is one more term, covering everything.
void run(std::span<char> dst, std::int64_t from, std::int64_t to, std::span<const ShiftedTerm> terms, bool into,
         std::span<std::int64_t> cuts, std::span<const char*> sources) {
  std::size_t n = 0;
  cuts[n++] = from;
  cuts[n++] = to;
  for (const ShiftedTerm& t : terms) {
    // A term covers x from -shift up to size - shift: with size 4 and shift -3, range [0, 10) is
    // cut at 3 and 7.
    for (const std::int64_t cut : {-t.shift, t.size - t.shift}) {
      if (cut > from && cut < to) cuts[n++] = cut;
    }
  }
  std::sort(cuts.begin(), cuts.begin() + n);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const std::int64_t lo = cuts[i], hi = cuts[i + 1];
    // Terms that share a boundary leave duplicate cuts, hence empty stretches.
    if (lo == hi) continue;
    std::size_t count = 0;
    for (const ShiftedTerm& t : terms) {
      // No cut lies inside a stretch, so a term covers all of it or none.
      if (lo + t.shift >= 0 && hi + t.shift <= t.size) sources[count++] = t.data + lo + t.shift;
    }
    if (count == 0) {
      if (!into) memops::Memclr(dst, lo, hi - lo);
    } else if (into) {
      memops::MemxorSourcesInto(dst, lo, sources.first(count), hi - lo);
    } else {
      memops::MemxorSources(dst, lo, sources.first(count), hi - lo);
    }
  }
}

void runSized(std::span<char> dst, std::int64_t from, std::int64_t to, std::span<const ShiftedTerm> terms, bool into) {
  if (from >= to) return;
  if (terms.size() <= kFixedTerms) {
    // Room for from, to and two cuts per term.
    std::array<std::int64_t, 2 * kFixedTerms + 2> cuts;
    std::array<const char*, kFixedTerms> sources;
    return run(dst, from, to, terms, into, cuts, sources);
  }
  std::vector<std::int64_t> cuts(2 * terms.size() + 2);
  std::vector<const char*> sources(terms.size());
  run(dst, from, to, terms, into, cuts, sources);
}

}  // namespace

void xorShifted(std::span<char> dst, std::int64_t from, std::int64_t to, std::span<const ShiftedTerm> terms) {
  runSized(dst, from, to, terms, false);
}

void xorShiftedByTerm(std::span<char> dst, std::int64_t from, std::int64_t to, std::span<const ShiftedTerm> terms) {
  if (from >= to) return;
  // This copy replaces the old bytes, so it must precede the XORs; it reads terms[0] unclipped.
  memops::Memcpy(dst, from, {terms[0].data, static_cast<std::size_t>(terms[0].size)}, from + terms[0].shift, to - from);
  for (const ShiftedTerm& t : terms.subspan(1)) {
    const std::int64_t lo = std::max(from, -t.shift), hi = std::min(to, t.size - t.shift);
    if (lo < hi) memops::Memxor(dst, lo, {t.data, static_cast<std::size_t>(t.size)}, lo + t.shift, hi - lo);
  }
}

void xorShiftedInto(std::span<char> dst, std::int64_t from, std::int64_t to, std::span<const ShiftedTerm> terms) {
  runSized(dst, from, to, terms, true);
}

}  // namespace kolvi::detail
