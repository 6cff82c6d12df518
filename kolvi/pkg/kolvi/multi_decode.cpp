#include "kolvi/pkg/kolvi/multi_decode.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <memory>
#include <vector>

#include "kolvi/internal/pkg/util/list.h"
#include "kolvi/pkg/kolvi/errors.h"
#include "kolvi/pkg/kolvi/progression_decode.h"
#include "kolvi/pkg/kolvi/shifted_xor.h"
#include "kolvi/pkg/memops/memops.h"

namespace kolvi::detail {
namespace {

// A turn of the last remaining target has no neighbour to wait for.
constexpr std::int64_t kLastTargetStep = 4096;
// The terms of the other lost chunks in one target, and the bytes of the
// target that every one of them covers.
struct PeelTerms {
  std::span<const ShiftedTerm> terms;
  std::int64_t coveredFrom;
  std::int64_t coveredTo;
};

// Storage of one decoding, fixed or per call.
struct Workspace {
  std::span<std::int64_t> parityIndex;  // available parities, index order
  std::span<std::int64_t> parityAngle;
  DecodeLists lists;
  std::span<ShiftedTerm> terms;  // k per target: the survivors' and then the peeling terms
  std::span<PeelTerms> peel;     // by chunk index
  std::span<const char*> sources;
  std::span<bool> lost;  // by chunk index
};

void removeAt(std::span<std::int64_t> list, std::int64_t live, std::int64_t at) {
  std::copy(list.begin() + at + 1, list.begin() + live, list.begin() + at);
}

// Phase one: every target becomes its window XOR the terms of every data
// chunk that survived, block by block over all targets, so the survivors are
// read from cache once per block. What is left in a target are the terms of
// the other lost chunks.
void removeSurvivors(ChunkList chunks, std::int64_t k, std::int64_t c, std::span<const std::int64_t> lostData,
                     const Workspace& w) {
  const auto n = std::ssize(lostData);
  const DecodeLists& l = w.lists;
  const std::int64_t perTarget = k - n + 1;
  const std::span<ShiftedTerm> terms = w.terms.first(n * perTarget);
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t t = lostData[i];
    const std::span<const char> window = chunks[l.windowChunk[t]];
    ShiftedTerm* out = &terms[i * perTarget];
    *out++ = {window.data(), std::ssize(window), l.windowOffset[t]};
    for (std::int64_t j = 0; j < k; ++j) {
      if (!w.lost[j]) *out++ = {chunks[j].data(), c, (t - j) * l.targetAngle[t]};
    }
  }
  for (std::int64_t from = 0; from < c; from += kPassBlock) {
    for (std::int64_t i = 0; i < n; ++i) {
      xorShifted(chunks[lostData[i]], from, std::min(from + kPassBlock, c), terms.subspan(i * perTarget, perTarget));
    }
  }
}

// Phase two: the turns of the peeling decoder, each XORing out only the terms
// of the other lost chunks, as far as those have been rebuilt. A turn is only
// tens of bytes at small chunks, so where every term covers it (all but the
// ends of a chunk) it is one many-source pass with nothing to work out.
void peelTargets(ChunkList chunks, std::int64_t c, std::span<const std::int64_t> lostData, Workspace w) {
  const auto n = std::ssize(lostData);
  DecodeLists& l = w.lists;
  const std::span<ShiftedTerm> terms = w.terms.first(n * (n - 1));
  const std::span<PeelTerms> peel = w.peel;
  const std::span<const char*> sources = w.sources.first(n - 1);
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t t = lostData[i];
    const std::span<ShiftedTerm> mine = std::span(terms).subspan(i * (n - 1), n - 1);
    PeelTerms& p = peel[t];
    p = {mine, 0, c};
    ShiftedTerm* out = mine.data();
    for (std::int64_t j : lostData) {
      if (j == t) continue;
      const std::int64_t e = (t - j) * l.targetAngle[t];
      *out++ = {chunks[j].data(), c, e};
      p.coveredFrom = std::max(p.coveredFrom, -e);
      p.coveredTo = std::min(p.coveredTo, c - e);
    }
  }
  ChunkIterator it{.remaining = n};
  while (it.remaining > 0) {
    const auto [t, allowance] = it.nextChunk(l);
    if (allowance < 1) continue;
    const std::int64_t start = l.progress[t];
    const std::int64_t end = start + std::min(allowance, c - start);
    const PeelTerms& p = peel[t];
    if (start >= p.coveredFrom && end <= p.coveredTo) {
      for (std::int64_t j = 0; j < n - 1; ++j) sources[j] = p.terms[j].data + start + p.terms[j].shift;
      memops::MemxorSourcesInto(chunks[t], start, sources, end - start);
    } else {
      xorShiftedInto(chunks[t], start, end, p.terms);
    }
    l.progress[t] = end;
    if (end == c) it.skipChunk(l, t);
  }
}

// Two lost chunks need no turns. After phase one, with t1 < t2, D = t2-t1
// and the angles a1 > a2 of their parities,
//   R1[x] = X1[x] ^ X2[x+e1],  e1 = -D·a1,
//   R2[x] = X2[x] ^ X1[x+e2],  e2 = D·a2,
// each term only where its index lies in 0..c-1. Putting the first into the
// second gives X2[x] = R2[x] ^ R1[x+e2] ^ X2[x-d] with d = D·(a1-a2) > 0, a
// recurrence run from the low end, and X1 then follows from R1 in one pass.
// The solution is unique, so these are the bytes the turns would give, with
// c/d short passes in place of 2c/d turns.
void solvePair(ChunkList chunks, std::int64_t c, std::span<const std::int64_t> lostData, const DecodeLists& l) {
  const std::int64_t t1 = lostData[0], t2 = lostData[1];
  const std::int64_t e1 = (t1 - t2) * l.targetAngle[t1];
  const std::int64_t e2 = (t2 - t1) * l.targetAngle[t2];
  const std::int64_t d = -(e1 + e2);
  const std::span<char> x1 = chunks[t1], x2 = chunks[t2];
  // Target bytes x whose term at shift e lies inside the chunk.
  const auto from = [&](std::int64_t e) { return std::max<std::int64_t>(0, -e); };
  const auto to = [&](std::int64_t e) { return std::min(c, c - e); };
  if (from(e2) < to(e2)) memops::Memxor(x2, from(e2), x1, from(e2) + e2, to(e2) - from(e2));
  const std::int64_t lagFrom = std::max(d, from(e2));
  if (lagFrom < to(e2)) memops::MemxorLagged(x2, lagFrom, to(e2), d);
  if (from(e1) < to(e1)) memops::Memxor(x1, from(e1), x2, from(e1) + e1, to(e1) - from(e1));
}

vorerero::Error runMultiDecode(std::int64_t k, std::int64_t m, std::span<const std::int64_t> angles, ChunkList chunks,
                               std::span<const std::int64_t> lostData, std::span<const std::int64_t> missingParity,
                               Workspace w) {
  std::int64_t available = 0;
  for (std::int64_t i = 0; i < m; ++i) {
    const std::int64_t index = k + i;
    if (chunks[index].empty() || util::Find(missingParity, index) != std::ssize(missingParity)) continue;
    w.parityIndex[available] = index;
    w.parityAngle[available] = angles[i];
    ++available;
  }
  const auto n = std::ssize(lostData);
  if (available < n) return ErrTooFewParity;

  const auto c = std::ssize(chunks[0]);
  std::fill(w.lost.begin(), w.lost.end(), false);
  for (std::int64_t t : lostData) w.lost[t] = true;
  if (n >= 3 && prefersProgression(lostData, w.parityAngle.first(n)) &&
      solveProgression(chunks, k, c, lostData, w.parityIndex.first(n), w.parityAngle.first(n), w.lost, w.terms)) {
    return {};
  }
  DecodeLists& l = w.lists;
  std::int64_t hi = n;
  std::int64_t lo = -1;
  for (std::int64_t j = 0; j < n; ++j) {
    const std::int64_t a = w.parityAngle[j];
    std::int64_t place, t, offset;
    if (a < 0) {
      place = --hi;
      t = lostData[place];
      offset = a * (t - k + 1);
    } else {
      place = ++lo;
      t = lostData[place];
      offset = a * t;
    }
    l.order[j] = place;
    l.targets[place] = t;
    l.targetAngle[t] = a;
    l.progress[t] = 0;
    l.windowChunk[t] = w.parityIndex[j];
    l.windowOffset[t] = offset;
  }
  removeSurvivors(chunks, k, c, lostData, w);
  if (n == 2) {
    solvePair(chunks, c, lostData, l);
  } else {
    peelTargets(chunks, c, lostData, w);
  }
  return {};
}

}  // namespace

std::pair<std::int64_t, std::int64_t> ChunkIterator::nextChunk(const DecodeLists& l) {
  if (++cursor == remaining) cursor = 0;
  current = l.order[cursor];
  const std::int64_t t = l.targets[current];
  const std::int64_t a = l.targetAngle[t];
  // Byte x of t needs byte x + (t-l)·a of its lower neighbour l and byte
  // x - (u-t)·a of its upper neighbour u.
  const auto fromUpper = [&] {
    const std::int64_t u = l.targets[current + 1];
    return l.progress[u] + (u - t) * a - l.progress[t];
  };
  const auto fromLower = [&] {
    const std::int64_t lower = l.targets[current - 1];
    return l.progress[lower] - l.progress[t] - (t - lower) * a;
  };
  if (current == 0) return {t, remaining == 1 ? kLastTargetStep : fromUpper()};
  if (current == remaining - 1) return {t, fromLower()};
  return {t, std::min(fromLower(), fromUpper())};
}

void ChunkIterator::skipChunk(DecodeLists& l, std::int64_t t) {
  const std::int64_t n = util::Find(l.targets.first(remaining), t);
  removeAt(l.targets, remaining, n);
  const std::int64_t p = util::Find(l.order.first(remaining), n);
  removeAt(l.order, remaining, p);
  for (std::int64_t& place : l.order.first(remaining - 1)) {
    if (place > n) --place;
  }
  if (cursor >= n) --cursor;
  --remaining;
}

// For chunk j the term sits at e = (t-j)·a: target byte x takes byte x+e of
// chunk j where that exists. With a >= 0, lower chunks (e >= 0) run out at the
// top and higher chunks (e <= 0) at the bottom; with a < 0 the other way round.
void xorPositive(ChunkList chunks, std::int64_t k, std::int64_t c, std::int64_t t, std::int64_t a, std::int64_t start,
                 std::int64_t end) {
  for (std::int64_t j = 0; j < k; ++j) {
    if (j == t) continue;
    const std::int64_t e = (t - j) * a;
    const std::int64_t from = j < t ? start : std::max(start, -e);
    const std::int64_t to = j < t ? std::min(end, c - e) : end;
    if (from < to) memops::Memxor(chunks[t], from, chunks[j], from + e, to - from);
  }
}

void xorNegative(ChunkList chunks, std::int64_t k, std::int64_t c, std::int64_t t, std::int64_t a, std::int64_t start,
                 std::int64_t end) {
  for (std::int64_t j = 0; j < k; ++j) {
    if (j == t) continue;
    const std::int64_t e = (t - j) * a;
    const std::int64_t from = j < t ? std::max(start, -e) : start;
    const std::int64_t to = j < t ? end : std::min(end, c - e);
    if (from < to) memops::Memxor(chunks[t], from, chunks[j], from + e, to - from);
  }
}

vorerero::Error staticMultiDecode(std::int64_t k, std::int64_t m, std::span<const std::int64_t> angles,
                                  ChunkList chunks, std::span<const std::int64_t> lostData,
                                  std::span<const std::int64_t> missingParity) {
  assert(k <= kStaticDecodeLimit && m <= kStaticDecodeLimit);
  constexpr auto N = static_cast<std::size_t>(kStaticDecodeLimit);
  std::array<std::int64_t, N> parityIndex, parityAngle, targets, order, targetAngle, progress, windowChunk,
      windowOffset;
  std::array<ShiftedTerm, N * N> terms;
  std::array<PeelTerms, N> peel;
  std::array<const char*, N> sources;
  std::array<bool, N> lost;
  const auto n = lostData.size();
  return runMultiDecode(
      k, m, angles, chunks, lostData, missingParity,
      {parityIndex,
       parityAngle,
       {std::span(targets).first(n), std::span(order).first(n), targetAngle, progress, windowChunk, windowOffset},
       terms,
       peel,
       sources,
       std::span(lost).first(k)});
}

vorerero::Error dynamicMultiDecode(std::int64_t k, std::int64_t m, std::span<const std::int64_t> angles,
                                   ChunkList chunks, std::span<const std::int64_t> lostData,
                                   std::span<const std::int64_t> missingParity) {
  const auto n = lostData.size();
  std::vector<std::int64_t> parityIndex(m), parityAngle(m), targets(n), order(n), targetAngle(k), progress(k),
      windowChunk(k), windowOffset(k);
  std::vector<ShiftedTerm> terms(n * k);
  std::vector<PeelTerms> peel(k);
  std::vector<const char*> sources(n);
  // Not vector<bool>: the workspace holds a span.
  const std::unique_ptr<bool[]> lost = std::make_unique<bool[]>(k);
  return runMultiDecode(k, m, angles, chunks, lostData, missingParity,
                        {parityIndex,
                         parityAngle,
                         {targets, order, targetAngle, progress, windowChunk, windowOffset},
                         terms,
                         peel,
                         sources,
                         std::span(lost.get(), k)});
}

}  // namespace kolvi::detail
