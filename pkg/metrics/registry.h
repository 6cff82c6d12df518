// A small metrics registry in the Prometheus data model: counters, gauges,
// histograms and count-and-sum summaries, grouped in labelled families, and
// their text exposition format (version 0.0.4).
//
// Updates of a series are lock-free atomic operations; a caller on a hot
// path keeps the series reference that `With` returns (references stay
// valid until the series is removed) and pays no lookup. `With` takes the
// family's lock shared and does not allocate once the series exists.
//
// Thread safety: every type here is safe for concurrent use.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorerero::metrics {

enum class Type { kCounter, kGauge, kHistogram, kSummary };

struct LabelPair {
  std::string name;
  std::string value;
};

// One series as gathered.
struct Series {
  std::vector<LabelPair> labels;
  double value = 0;    // counters and gauges
  uint64_t count = 0;  // histograms and summaries
  double sum = 0;
  // Histograms: (upper bound, cumulative count), ascending, without +Inf.
  std::vector<std::pair<double, uint64_t>> buckets;
};

struct FamilySnapshot {
  std::string name;
  std::string help;
  Type type = Type::kGauge;
  std::vector<Series> series;
};

// A double with atomic add and set.
class AtomicDouble {
 public:
  void Add(double v) {
    uint64_t old = bits_.load(std::memory_order_relaxed);
    while (!bits_.compare_exchange_weak(old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + v),
                                        std::memory_order_relaxed)) {
    }
  }
  void Set(double v) { bits_.store(std::bit_cast<uint64_t>(v), std::memory_order_relaxed); }
  double Load() const { return std::bit_cast<double>(bits_.load(std::memory_order_relaxed)); }

 private:
  std::atomic<uint64_t> bits_{0};
};

class Counter {
 public:
  // Negative amounts are ignored: a counter only grows.
  void Inc(double v = 1) {
    if (v > 0) value_.Add(v);
  }
  double Value() const { return value_.Load(); }
  void CollectInto(Series& s) const { s.value = Value(); }
  static constexpr Type kType = Type::kCounter;

 private:
  AtomicDouble value_;
};

class Gauge {
 public:
  void Set(double v) { value_.Set(v); }
  void Add(double v) { value_.Add(v); }
  double Value() const { return value_.Load(); }
  void CollectInto(Series& s) const { s.value = Value(); }
  static constexpr Type kType = Type::kGauge;

 private:
  AtomicDouble value_;
};

// Bucket counts are kept per bucket and made cumulative when gathered, so
// an observation touches one bucket and the sum.
class Histogram {
 public:
  explicit Histogram(std::span<const double> bounds);
  void Observe(double v);
  // The sum of the bucket counts: no count of its own to update.
  uint64_t Count() const;
  double Sum() const { return sum_.Load(); }
  void CollectInto(Series& s) const;
  static constexpr Type kType = Type::kHistogram;

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // one per bound, then +Inf
  AtomicDouble sum_;
};

// A summary without quantiles: count and sum.
class Summary {
 public:
  void Observe(double v) {
    sum_.Add(v);
    count_.fetch_add(1, std::memory_order_relaxed);
  }
  uint64_t Count() const { return count_.load(std::memory_order_relaxed); }
  double Sum() const { return sum_.Load(); }
  void CollectInto(Series& s) const {
    s.count = Count();
    s.sum = Sum();
  }
  static constexpr Type kType = Type::kSummary;

 private:
  std::atomic<uint64_t> count_{0};
  AtomicDouble sum_;
};

// Something a registry gathers from.
class Collectable {
 public:
  virtual ~Collectable() = default;
  virtual void Collect(std::vector<FamilySnapshot>& out) const = 0;
};

namespace internal {
// The map key of a series: the label values joined by '\x1f'. Written into
// a per-thread buffer, so a lookup allocates nothing once it has grown.
std::string_view SeriesKey(std::span<const std::string_view> values);
std::vector<std::string_view> SplitKey(std::string_view key, size_t n);
}  // namespace internal

// A metric name with its help text, label names and series, one per
// distinct list of label values. Lookups with the wrong number of values
// are a programming error and land on the series of the values given,
// padded or cut to the label count.
template <class M>
class Family final : public Collectable {
 public:
  using Factory = std::function<std::unique_ptr<M>()>;
  Family(
      std::string name, std::string help, std::vector<std::string> labelNames,
      Factory make = [] { return std::make_unique<M>(); })
      : name_(std::move(name)), help_(std::move(help)), labelNames_(std::move(labelNames)), make_(std::move(make)) {}

  const std::string& Name() const { return name_; }

  M& With(std::initializer_list<std::string_view> values) { return With(std::span(values.begin(), values.size())); }
  M& With(std::span<const std::string_view> values) {
    std::string_view key = internal::SeriesKey(fit(values));
    {
      std::shared_lock lock(mu_);
      if (auto it = series_.find(key); it != series_.end()) return *it->second;
    }
    std::unique_lock lock(mu_);
    auto [it, added] = series_.try_emplace(std::string(key));
    if (added) it->second = make_();
    return *it->second;
  }
  // The series of the values, or null; never creates one.
  const M* Find(std::initializer_list<std::string_view> values) const {
    std::string_view key = internal::SeriesKey(fit(std::span(values.begin(), values.size())));
    std::shared_lock lock(mu_);
    auto it = series_.find(key);
    return it == series_.end() ? nullptr : it->second.get();
  }
  // Drops the series; a reference to it held elsewhere dangles, so only
  // series nobody keeps are removed (the collected gauges).
  bool Remove(std::initializer_list<std::string_view> values) {
    std::string_view key = internal::SeriesKey(fit(std::span(values.begin(), values.size())));
    std::unique_lock lock(mu_);
    auto it = series_.find(key);
    if (it == series_.end()) return false;
    series_.erase(it);
    return true;
  }
  // Calls f(label values, series) for each series, under the lock.
  void ForEach(const std::function<void(std::span<const std::string_view>, const M&)>& f) const {
    std::shared_lock lock(mu_);
    for (const auto& [key, m] : series_) {
      auto values = internal::SplitKey(key, labelNames_.size());
      f(values, *m);
    }
  }

  void Collect(std::vector<FamilySnapshot>& out) const override {
    FamilySnapshot fam{.name = name_, .help = help_, .type = M::kType};
    std::shared_lock lock(mu_);
    fam.series.reserve(series_.size());
    for (const auto& [key, m] : series_) {
      Series s;
      auto values = internal::SplitKey(key, labelNames_.size());
      for (size_t i = 0; i < labelNames_.size(); ++i) s.labels.push_back({labelNames_[i], std::string(values[i])});
      m->CollectInto(s);
      fam.series.push_back(std::move(s));
    }
    out.push_back(std::move(fam));
  }

 private:
  std::span<const std::string_view> fit(std::span<const std::string_view> values) const {
    if (values.size() == labelNames_.size()) return values;
    static thread_local std::vector<std::string_view> padded;
    padded.assign(values.begin(), values.begin() + static_cast<ptrdiff_t>(std::min(values.size(), labelNames_.size())));
    padded.resize(labelNames_.size());
    return padded;
  }

  const std::string name_;
  const std::string help_;
  const std::vector<std::string> labelNames_;
  const Factory make_;
  mutable std::shared_mutex mu_;  // guards series_
  std::map<std::string, std::unique_ptr<M>, std::less<>> series_;
};

// A collectable computed at each gathering.
class FunctionCollector final : public Collectable {
 public:
  explicit FunctionCollector(std::function<void(std::vector<FamilySnapshot>&)> f) : f_(std::move(f)) {}
  void Collect(std::vector<FamilySnapshot>& out) const override { f_(out); }

 private:
  std::function<void(std::vector<FamilySnapshot>&)> f_;
};

// An ordered list of collectables. Gathering keeps the first family of each
// name (a later one of the same name adds only the series it has that the
// first lacks) and serves each series once.
class Registry {
 public:
  void Register(std::shared_ptr<const Collectable> c);
  std::vector<FamilySnapshot> Gather() const;

 private:
  mutable std::mutex mu_;  // guards items_
  std::vector<std::shared_ptr<const Collectable>> items_;
};

// Merges the families of several gatherings in order, as Registry::Gather
// does within one.
std::vector<FamilySnapshot> Merge(std::vector<FamilySnapshot> families);

// The text exposition format of the families.
std::string TextFormat(const std::vector<FamilySnapshot>& families);
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace vorerero::metrics
