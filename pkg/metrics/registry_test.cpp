/*
 * Pins down what the metric families and the registry promise to whoever scrapes or updates them.
 * Metrics are changed through a family's With, which finds or creates the series for a set of
 * label values; the registry then gathers its registered families into snapshots, and TextFormat
 * turns those into text. The tests check that text byte for byte, along with its escaping, the
 * merging of families that share a name, the lifetime of a series, and updates from several
 * threads at once.
 */
#include "pkg/metrics/registry.h"

#include <gtest/gtest.h>

#include <thread>

namespace vorerero::metrics {
namespace {

TEST(RegistryTest, TextFormatOfEachType) {
  Registry r;
  auto counters =
      std::make_shared<Family<Counter>>("c_total", "A \\ counter\nwith two lines.", std::vector<std::string>{"k"});
  counters->With({"a\"b\\c\nd"}).Inc(2);
  counters->With({"plain"}).Inc(-5);  // a counter never goes down
  // Buckets are cumulative: 0.1 falls in the first, 0.5 is added in the second and 7 passes both
  // bounds, so the counts read 1, 2, 3, and the sum is 0.1 + 0.5 + 7 = 7.6.
  constexpr double bounds[] = {0.1, 1};
  auto hist = std::make_shared<Family<Histogram>>("h", "A histogram.", std::vector<std::string>{"m"},
                                                  [&] { return std::make_unique<Histogram>(bounds); });
  auto& h = hist->With({"GET"});
  h.Observe(0.1);  // an upper bound is inclusive
  h.Observe(0.5);
  h.Observe(7);
  auto summaries = std::make_shared<Family<Summary>>("s", "A summary.", std::vector<std::string>{});
  summaries->With({}).Observe(1.5);
  // With is not called on this family, so it has no series, and the expected text holds no HELP or
  // TYPE line for it either.
  auto unused = std::make_shared<Family<Gauge>>("never", "Never set.", std::vector<std::string>{"x"});
  for (auto c : std::initializer_list<std::shared_ptr<const Collectable>>{counters, hist, summaries, unused}) {
    r.Register(c);
  }
  EXPECT_EQ(TextFormat(r.Gather()),
            "# HELP c_total A \\\\ counter\\nwith two lines.\n"
            "# TYPE c_total counter\n"
            "c_total{k=\"a\\\"b\\\\c\\nd\"} 2\n"
            "c_total{k=\"plain\"} 0\n"
            "# HELP h A histogram.\n"
            "# TYPE h histogram\n"
            "h_bucket{m=\"GET\",le=\"0.1\"} 1\n"
            "h_bucket{m=\"GET\",le=\"1\"} 2\n"
            "h_bucket{m=\"GET\",le=\"+Inf\"} 3\n"
            "h_sum{m=\"GET\"} 7.6\n"
            "h_count{m=\"GET\"} 3\n"
            "# HELP s A summary.\n"
            "# TYPE s summary\n"
            "s_sum 1.5\n"
            "s_count 1\n");
}

// A scraper refuses the whole text for one label value that is not UTF-8,
// so each ill-formed byte is served as U+FFFD and well-formed text as it is.
TEST(RegistryTest, LabelValuesAreAlwaysWellFormedUTF8) {
  // Each ill-formed byte gets its own U+FFFD, so the three-byte surrogate becomes three of them.
  // The literals around "byte" are split because a hex escape runs on through following hex digits
  // and would swallow the "b".
  const struct {
    std::string value, served;
  } cases[] = {
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"bad\xFF"
       "byte",
       "bad\xEF\xBF\xBD"
       "byte"},
      {"cut\xC3", "cut\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong "/"
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // a surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // beyond U+10FFFF
      {"q\"\\\xFE\n", "q\\\"\\\\\xEF\xBF\xBD\\n"},
  };
  for (const auto& c : cases) {
    Family<Gauge> g("g", "Help \xFF.", {"backend"});
    g.With({c.value}).Set(1);
    std::vector<FamilySnapshot> out;
    g.Collect(out);
    EXPECT_EQ(TextFormat(out), "# HELP g Help \xEF\xBF\xBD.\n# TYPE g gauge\ng{backend=\"" + c.served + "\"} 1\n")
        << c.value;
  }
}

TEST(RegistryTest, FamilyGatheredTwiceServesEachSeriesOnce) {
  auto status = std::make_shared<Family<Gauge>>("g", "first", std::vector<std::string>{"a", "b"});
  status->With({"x", "y"}).Set(1);
  Registry r;
  r.Register(status);
  r.Register(status);
  // Another family of the name adds only the series the first lacks.
  auto other = std::make_shared<Family<Gauge>>("g", "second", std::vector<std::string>{"a", "b"});
  // The first family already has {x, y}, so its value 1 wins over this 5, and only {x, z} is
  // added: two series in all, under the first help text.
  other->With({"x", "y"}).Set(5);
  other->With({"x", "z"}).Set(2);
  r.Register(other);
  auto fams = r.Gather();
  ASSERT_EQ(fams.size(), 1u);
  EXPECT_EQ(fams[0].help, "first");
  ASSERT_EQ(fams[0].series.size(), 2u);
  EXPECT_EQ(fams[0].series[0].value, 1);
  EXPECT_EQ(fams[0].series[1].labels[1].value, "z");
}

TEST(RegistryTest, SeriesStayUntilRemoved) {
  Family<Gauge> f("g", "h", {"a", "b"});
  Gauge& one = f.With({"1", "2"});
  one.Set(3);
  // The same label values lead to the same object, so a caller may keep the reference rather than
  // look it up for every update.
  EXPECT_EQ(&f.With({"1", "2"}), &one);
  // Values containing the key separator's neighbours stay apart.
  f.With({"1\x1e", "2"}).Set(4);
  // Still 3: the 4 set under "1\x1e" went to a series of its own.
  EXPECT_EQ(f.Find({"1", "2"})->Value(), 3);
  EXPECT_TRUE(f.Remove({"1", "2"}));
  EXPECT_FALSE(f.Remove({"1", "2"}));
  EXPECT_EQ(f.Find({"1", "2"}), nullptr);
  EXPECT_NE(f.Find({"1\x1e", "2"}), nullptr);
}

TEST(RegistryTest, ConcurrentUpdatesAllCount) {
  Family<Counter> f("c", "h", {"t"});
  constexpr double bounds[] = {1};
  Histogram h(bounds);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10000; ++i) {
        f.With({t % 2 == 0 ? "even" : "odd"}).Inc();
        h.Observe(0.5);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four threads count on each label, 10000 times apiece: 40000 + 40000. The threads race to
  // create both series, and a series created twice would lose counts here. The histogram takes
  // 80000 observations of 0.5, hence the sum of 40000.
  EXPECT_EQ(f.Find({"even"})->Value() + f.Find({"odd"})->Value(), 80000);
  Series s;
  h.CollectInto(s);
  EXPECT_EQ(s.count, 80000u);
  EXPECT_EQ(s.buckets[0].second, 80000u);
  EXPECT_DOUBLE_EQ(s.sum, 40000);
}

}  // namespace
}  // namespace vorerero::metrics
