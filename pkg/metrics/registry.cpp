/*
 * Gathers metric families from registered collectables, merges them and writes them as text.
 * Registry::Gather copies its list, lets each collectable append its snapshots, and passes the lot
 * to Merge, which keeps one family per name and one series per label set. TextFormat then works on
 * those plain snapshots and takes no lock. Series keys are joined and split on one separator byte,
 * which both helpers must agree on.
 */
#include "pkg/metrics/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace vorerero::metrics {

namespace internal {

std::string_view SeriesKey(std::span<const std::string_view> values) {
  // The returned view points into this buffer, so the next call on the same thread overwrites it;
  // copy it to keep it.
  static thread_local std::string buf;
  buf.clear();
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) buf.push_back('\x1f');
    buf.append(values[i]);
  }
  return buf;
}

// Returns n views into key: missing parts come out empty and the last takes all that is left. With
// n = 2, a key joined from a, b and c gives a, then b and c still joined.
std::vector<std::string_view> SplitKey(std::string_view key, size_t n) {
  std::vector<std::string_view> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (i + 1 == n) {
      out.push_back(key);
      break;
    }
    size_t sep = key.find('\x1f');
    out.push_back(key.substr(0, sep));
    key = sep == std::string_view::npos ? std::string_view() : key.substr(sep + 1);
  }
  return out;
}

}  // namespace internal

Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds.begin(), bounds.end()), counts_(new std::atomic<uint64_t>[bounds.size() + 1]) {
  // Observe stops at the first bound that fits and CollectInto adds up in this order, so the
  // bounds must ascend.
  std::sort(bounds_.begin(), bounds_.end());
  for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

// Bounds are inclusive: with bounds 1 and 5, a value of 5 goes to slot 1 and 7 to slot 2, the +Inf
// one.
void Histogram::Observe(double v) {
  size_t i = 0;
  while (i < bounds_.size() && v > bounds_[i]) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.Add(v);
}

uint64_t Histogram::Count() const {
  uint64_t n = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) n += counts_[i].load(std::memory_order_relaxed);
  return n;
}

// Turns slots into running totals: slots 2, 3, 1 under bounds 1 and 5 give buckets 2 and 5 and a
// count of 6.
void Histogram::CollectInto(Series& s) const {
  uint64_t cumulative = 0;
  s.buckets.reserve(bounds_.size());
  for (size_t i = 0; i < bounds_.size(); ++i) {
    cumulative += counts_[i].load(std::memory_order_relaxed);
    s.buckets.emplace_back(bounds_[i], cumulative);
  }
  // The count is the bucket total, so +Inf always equals it even while
  // observations land during the gathering.
  s.count = cumulative + counts_[bounds_.size()].load(std::memory_order_relaxed);
  s.sum = sum_.Load();
}

void Registry::Register(std::shared_ptr<const Collectable> c) {
  std::lock_guard lock(mu_);
  items_.push_back(std::move(c));
}

namespace {

std::string labelsKey(const std::vector<LabelPair>& labels) {
  std::vector<const LabelPair*> sorted;
  sorted.reserve(labels.size());
  for (const auto& l : labels) sorted.push_back(&l);
  // Sorting by name makes the same labels in another order give the same key.
  std::sort(sorted.begin(), sorted.end(), [](const LabelPair* a, const LabelPair* b) { return a->name < b->name; });
  std::string key;
  for (const auto* l : sorted) {
    key.append(l->name).push_back('\x1e');
    key.append(l->value).push_back('\x1f');
  }
  return key;
}

}  // namespace

std::vector<FamilySnapshot> Merge(std::vector<FamilySnapshot> families) {
  std::vector<FamilySnapshot> out;
  // Holds indices into out, not pointers, because out reallocates as it grows; seen runs parallel
  // to out.
  std::map<std::string, size_t, std::less<>> byName;
  std::vector<std::set<std::string>> seen;
  for (auto& fam : families) {
    auto [it, added] = byName.try_emplace(fam.name, out.size());
    if (added) {
      out.push_back({.name = fam.name, .help = fam.help, .type = fam.type});
      seen.emplace_back();
    }
    FamilySnapshot& into = out[it->second];
    // A family of the same name but another type cannot be served beside
    // the first: its series are dropped.
    if (into.type != fam.type) continue;
    for (auto& s : fam.series) {
      // The key is built before the move empties the labels, and insert reports false for a label
      // set already taken, so the earliest series wins.
      if (seen[it->second].insert(labelsKey(s.labels)).second) into.series.push_back(std::move(s));
    }
  }
  return out;
}

std::vector<FamilySnapshot> Registry::Gather() const {
  std::vector<std::shared_ptr<const Collectable>> items;
  {
    // Only the copy is made under the lock, so a slow collectable doesn't hold up Register; the
    // shared pointers keep the items alive meanwhile.
    std::lock_guard lock(mu_);
    items = items_;
  }
  std::vector<FamilySnapshot> all;
  for (const auto& c : items) c->Collect(all);
  return Merge(std::move(all));
}

namespace {

std::string_view typeName(Type t) {
  switch (t) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
    case Type::kSummary:
      return "summary";
  }
  return "untyped";
}

void appendValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// The length of the well-formed UTF-8 sequence at the start of text (no
// overlong forms, surrogates or code points beyond U+10FFFF), else 0.
size_t utf8SequenceLength(std::string_view text) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  // The length test comes first, so a sequence cut off at the end of the text is refused without
  // reading past it.
  auto cont = [&](size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
  const unsigned char b = byte(0);
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    // E0 followed by less than A0 would be overlong, and ED followed by more than 9F a surrogate.
    if ((b == 0xE0 && byte(1) < 0xA0) || (b == 0xED && byte(1) > 0x9F)) return 0;
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if ((b == 0xF0 && byte(1) < 0x90) || (b == 0xF4 && byte(1) > 0x8F)) return 0;
    return 4;
  }
  return 0;
}

// Escapes as the text format asks; a byte that is not part of well-formed
// UTF-8 becomes U+FFFD, since a scraper rejects the whole text for one.
void appendEscaped(std::string& out, std::string_view text, bool quotes) {
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quotes && c == '"') {
      out += "\\\"";
    } else if (size_t n = utf8SequenceLength(text.substr(i)); n == 0) {
      // Only this byte is replaced and the scan resumes at the next one: a three-byte sequence
      // missing its last byte yields two replacements.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    ++i;
  }
}

// name{labels[,extra]} value
void appendSample(std::string& out, std::string_view name, std::string_view suffix,
                  const std::vector<LabelPair>& labels, std::string_view extraName, std::string_view extraValue,
                  double value) {
  out.append(name).append(suffix);
  if (!labels.empty() || !extraName.empty()) {
    out.push_back('{');
    bool first = true;
    for (const auto& l : labels) {
      if (!first) out.push_back(',');
      first = false;
      out.append(l.name).append("=\"");
      appendEscaped(out, l.value, true);
      out.push_back('"');
    }
    // The extra value is written unescaped, so it must hold nothing that needs escaping, as with
    // the numbers TextFormat passes.
    if (!extraName.empty()) {
      if (!first) out.push_back(',');
      out.append(extraName).append("=\"").append(extraValue).push_back('"');
    }
    out.push_back('}');
  }
  out.push_back(' ');
  appendValue(out, value);
  out.push_back('\n');
}

}  // namespace

std::string TextFormat(const std::vector<FamilySnapshot>& families) {
  std::string out;
  for (const auto& fam : families) {
    if (fam.series.empty()) continue;
    out.append("# HELP ").append(fam.name).push_back(' ');
    appendEscaped(out, fam.help, false);
    out.append("\n# TYPE ").append(fam.name).push_back(' ');
    out.append(typeName(fam.type)).push_back('\n');
    for (const auto& s : fam.series) {
      switch (fam.type) {
        case Type::kCounter:
        case Type::kGauge:
          appendSample(out, fam.name, "", s.labels, "", "", s.value);
          break;
        case Type::kHistogram: {
          std::string le;
          for (const auto& [bound, n] : s.buckets) {
            le.clear();
            appendValue(le, bound);
            appendSample(out, fam.name, "_bucket", s.labels, "le", le, static_cast<double>(n));
          }
          // CollectInto leaves +Inf out of the buckets, so it is added here from the count, which
          // the format requires to be equal.
          appendSample(out, fam.name, "_bucket", s.labels, "le", "+Inf", static_cast<double>(s.count));
          appendSample(out, fam.name, "_sum", s.labels, "", "", s.sum);
          appendSample(out, fam.name, "_count", s.labels, "", "", static_cast<double>(s.count));
          break;
        }
        case Type::kSummary:
          appendSample(out, fam.name, "_sum", s.labels, "", "", s.sum);
          appendSample(out, fam.name, "_count", s.labels, "", "", static_cast<double>(s.count));
          break;
      }
    }
  }
  return out;
}

}  // namespace vorerero::metrics
