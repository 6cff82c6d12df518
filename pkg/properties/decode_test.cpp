/*
 * Runs the typed readers over small property sets, made by parsing text or, for the booleans,
 * filled directly with Set. Conversions are checked first, then what an absent key gives with and
 * without a default.
 */
#include "pkg/properties/decode.h"

#include <gtest/gtest.h>

namespace vorerero::properties {
namespace {

Properties parse(std::string_view text) {
  auto p = Parse(text);
  EXPECT_TRUE(p) << p.error().Message();
  return *p;
}

TEST(Decode, ListsTrimAndDropEmptyEntries) {
  // Two entries must vanish: the blank one between the first two semicolons and the empty one
  // after the last.
  Properties p = parse("cache.remotes =  a:1 ; ;b:2;  c:3  ;\nempty =\n");
  EXPECT_EQ(List(p, "cache.remotes"), (std::vector<std::string>{"a:1", "b:2", "c:3"}));
  EXPECT_EQ(List(p, "empty"), std::vector<std::string>{});
}

TEST(Decode, Booleans) {
  struct Case {
    std::string value;
    bool want;
  };
  std::vector<Case> cases = {{"1", true},  {"true", true}, {"Yes", true},      {"ON", true},
                             {"0", false}, {"no", false},  {"enabled", false}, {"", false}};
  for (const auto& c : cases) {
    Properties p;
    p.Set("cache.obfuscateShards", c.value);
    EXPECT_EQ(Bool(p, "cache.obfuscateShards"), c.want) << c.value;
  }
}

TEST(Decode, IntegersParseOrFail) {
  // c parses as far as the 4 and fails on the rest; d is present but holds no digits.
  Properties p = parse("a = 42\nb = -7\nc = 4x\nd =\n");
  EXPECT_EQ(Int64(p, "a"), 42);
  EXPECT_EQ(Int64(p, "b"), -7);
  EXPECT_FALSE(Int64(p, "c"));
  EXPECT_FALSE(Int64(p, "d"));
}

TEST(Decode, RequiredAndDefaults) {
  Properties p = parse("present = x\n");
  struct Case {
    std::string name;
    Error err;
  };
  // Taking the error out of each result at once lets four different result types share one table.
  // It relies on each call failing.
  std::vector<Case> cases = {
      {"string", String(p, "secrets.vault.endpoint").error()},
      {"list", List(p, "secrets.vault.endpoint").error()},
      {"int", Int64(p, "secrets.vault.endpoint").error()},
      {"bool", Bool(p, "secrets.vault.endpoint").error()},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Message(), "missing required key secrets.vault.endpoint") << c.name;
  EXPECT_EQ(String(p, "secrets.vault.retryDelay", "1s"), "1s");
  EXPECT_EQ(String(p, "present", "d"), "x");
  EXPECT_EQ(Int64(p, "n", 3), 3);
}

}  // namespace
}  // namespace vorerero::properties
