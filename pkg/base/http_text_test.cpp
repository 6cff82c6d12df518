#include "pkg/base/http_text.h"

#include <gtest/gtest.h>

namespace vorerero::httptext {
namespace {

using namespace std::chrono;

constexpr auto kJan2 = sys_days{year{2006} / 1 / 2} + hours{15} + minutes{4} + seconds{5};

TEST(HTTPDate, FormatsAndReadsIMFFixdate) {
  EXPECT_EQ(FormatDate(kJan2), "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(FormatDate(kJan2 + milliseconds{999}), "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(FormatDate(Time{}), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(ParseDate("Mon, 02 Jan 2006 15:04:05 GMT"), Time{kJan2});
  // The day name is not checked against the date, as before.
  EXPECT_EQ(ParseDate("Sun, 02 Jan 2006 15:04:05 GMT"), Time{kJan2});
  EXPECT_EQ(ParseDate("Thu, 29 Feb 2024 23:59:59 GMT"),
            Time{sys_days{year{2024} / 2 / 29} + hours{23} + minutes{59} + seconds{59}});
}

// Four readers became one. What each of them did with the forms on which
// they disagreed; the shared reader keeps the strict one, which is what
// every caller reads (our own replies, stored copies of them, and clients
// that send IMF-fixdate as HTTP requires):
// - a day the month does not have: the filesystem store's strptime and the
//   signature date's reader let timegm move it to March; refused now;
// - a leap second: the S3 client accepted ":60"; refused now;
// - a one-digit day, full or lower-case names, blanks around: the
//   filesystem store's strptime accepted them; refused now.
TEST(HTTPDate, RefusesWhatOneOfTheOldReadersAccepted) {
  for (std::string_view bad : {
           "Mon, 30 Feb 2006 15:04:05 GMT",
           "Mon, 29 Feb 2006 15:04:05 GMT",
           "Mon, 31 Apr 2006 15:04:05 GMT",
           "Mon, 02 Jan 2006 15:04:60 GMT",
           "Mon, 2 Jan 2006 15:04:05 GMT",
           "Monday, 02 Jan 2006 15:04:05 GMT",
           "mon, 02 jan 2006 15:04:05 GMT",
           " Mon, 02 Jan 2006 15:04:05 GMT",
           "Mon, 02 Jan 2006 15:04:05 GMT ",
           "Mon, 02 Jan 2006 24:00:00 GMT",
           "Mon, 00 Jan 2006 15:04:05 GMT",
           "Mon, 02 Jan 2006 15:04:05 UTC",
           "Mon, 02 Jan 2006 15:04:05 +0000",
           "Mon, 02 Jan 2006 15:04:05",
           "Mon, 02 Jan 06 15:04:05 GMT",
           "Xyz, 02 Jan 2006 15:04:05 GMT",
           "Mon, 02 Foo 2006 15:04:05 GMT",
           "Mon, 02 Jan 2006 1a:04:05 GMT",
           "",
       }) {
    EXPECT_FALSE(ParseDate(bad)) << bad;
  }
}

TEST(HTTPDate, FrontLeavesTheZone) {
  auto f = ParseDateFront("Mon, 02 Jan 2006 15:04:05 -0700");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->first, Time{kJan2});
  EXPECT_EQ(f->second, "-0700");
  EXPECT_FALSE(ParseDateFront("Mon, 02 Jan 2006 15:04:05 "));
  EXPECT_FALSE(ParseDateFront("Mon, 30 Feb 2006 15:04:05 MST"));
}

TEST(HeaderKey, Canonical) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"x-amz-meta-a", "X-Amz-Meta-A"},
      {"CONTENT-MD5", "Content-Md5"},
      {"content--type", "Content--Type"},
      {"-x", "-X"},
      {"etag", "Etag"},
      {"x_amz", "X_amz"},
      {"", ""},
      // Not a field name: unchanged.
      {"bad name", "bad name"},
      {"x-amz:y", "x-amz:y"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.out) << c.in;
  EXPECT_TRUE(ValidHeaderFieldName("!#$%&'*+-.^_`|~09azAZ"));
  for (std::string_view bad : {"", "a b", "a\tb", "a(b", "a/b", "a{b", "a\x7f", "a\xC3\xA9"}) {
    EXPECT_FALSE(ValidHeaderFieldName(bad)) << bad;
  }
}

TEST(Query, Unescape) {
  EXPECT_EQ(Unescape("a%2Fb+c", true), "a/b c");
  EXPECT_EQ(Unescape("a%2fb+c", false), "a/b+c");
  EXPECT_EQ(Unescape("%0D%0A", true), "\r\n");
  struct Bad {
    std::string_view in;
    size_t at;
  } bad[] = {{"%", 0}, {"a%4", 1}, {"ab%g0", 2}, {"%41%", 3}};
  for (const auto& b : bad) {
    size_t where = 99;
    EXPECT_FALSE(Unescape(b.in, true, &where)) << b.in;
    EXPECT_EQ(where, b.at) << b.in;
  }
}

// S3 and its signatures split a query at "&" only: a ";" belongs to the
// value (the S3 client used to split there too, and so signed pairs the
// server never sees).
TEST(Query, SplitsAtAmpersandOnly) {
  Values v = ParseQuery("prefix=a;b&x=1&x=2&uploads&max-keys=&bad=%zz&&k=%41&c;d=e+f");
  EXPECT_EQ(v, (Values{{"prefix", {"a;b"}},
                       {"x", {"1", "2"}},
                       {"uploads", {""}},
                       {"max-keys", {""}},
                       {"k", {"A"}},
                       {"c;d", {"e f"}}}));
  EXPECT_TRUE(ParseQuery("").empty());
  EXPECT_TRUE(ParseQuery("&&").empty());
}

}  // namespace
}  // namespace vorerero::httptext
