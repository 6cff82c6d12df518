/*
 * Checks how raw queries split into names and values and which escapes are refused.
 */
#include "pkg/http/query.h"

#include <gtest/gtest.h>

namespace vorerero::http {
namespace {

TEST(ParseQuery, PairsValuesAndEscapes) {
  // uploads has no "=" yet counts as present, and the pair with %zz is dropped whole.
  Values v = ParseQuery("prefix=a%2Fb+c&uploads&max-keys=&x=1&x=2&bad=%zz&&k=%41");
  EXPECT_EQ(ValuesGet(v, "prefix"), "a/b c");
  EXPECT_TRUE(ValuesHas(v, "uploads"));
  EXPECT_EQ(ValuesGet(v, "uploads"), "");
  EXPECT_TRUE(ValuesHas(v, "max-keys"));
  EXPECT_EQ(v["x"], (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(ValuesHas(v, "bad"));
  EXPECT_EQ(ValuesGet(v, "k"), "A");
  EXPECT_FALSE(ValuesHas(v, "Prefix"));
}

TEST(QueryUnescape, TruncatedEscapesFail) {
  std::string out;
  // The first three lack digits; in the last, g is no hex digit.
  for (const char* bad : {"%", "%4", "a%", "%g0"}) EXPECT_FALSE(QueryUnescape(bad, out)) << bad;
  EXPECT_TRUE(QueryUnescape("%0D%0A", out));
  EXPECT_EQ(out, "\r\n");
}

}  // namespace
}  // namespace vorerero::http
