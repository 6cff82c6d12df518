/*
 * Exercises the string set through its public methods and its nlohmann-json hooks. Hash order is
 * not fixed, so results are compared as sorted lists, as whole sets or as sorted text. The JSON
 * tests cover two separate readers: UnmarshalJSON, which returns an error, and the from_json hook,
 * which throws.
 */
#include "s3client/pkg/set/string_set.h"

#include <gtest/gtest.h>

#include "s3client/pkg/set/string_set_json.h"

namespace s3client::set {
namespace {

TEST(StringSetTest, UnmarshalJSONForms) {
  struct Case {
    std::string json;
    bool ok;
    std::vector<std::string> members;
  };
  const Case cases[] = {
      {R"("a")", true, {"a"}},
      {"[]", true, {}},
      {"null", true, {}},
      {R"(["b","a","b"])", true, {"a", "b"}},
      {R"(["a",1])", false, {"kept"}},
      {"3", false, {"kept"}},
      {"{", false, {"kept"}},
  };
  for (const auto& c : cases) {
    // Starting with a member shows both outcomes: success replaces the old content rather than
    // adding to it, and failure leaves "kept" in place.
    StringSet s{"kept"};
    vorerero::Error err = s.UnmarshalJSON(c.json);
    EXPECT_EQ(!err, c.ok) << c.json << ": " << err.Message();
    EXPECT_EQ(s.ToSlice(), c.members) << c.json;
  }
}

TEST(StringSetTest, UnmarshalErrorIsTheSingleStringOne) {
  StringSet s;
  vorerero::Error err = s.UnmarshalJSON(R"(["a",1])");
  // The message names the outer array, although the element 1 is what made the list unacceptable.
  EXPECT_EQ(err.Message(), "json: cannot unmarshal array into value of type string");
  err = s.UnmarshalJSON("12");
  EXPECT_EQ(err.Message(), "json: cannot unmarshal number into value of type string");
}

TEST(StringSetTest, MarshalJSONSortsAndEscapesHTML) {
  EXPECT_EQ(CreateStringSet("b", "a", "&").MarshalJSON(), R"(["\u0026","a","b"])");
  EXPECT_EQ(NewStringSet().MarshalJSON(), "[]");
  // Sorting uses the raw bytes, before escaping: 0x01, then '<' (0x3c), then 'q'.
  EXPECT_EQ(CreateStringSet("<x>", "q\"\\\n", std::string("\x01", 1)).MarshalJSON(),
            R"(["\u0001","\u003cx\u003e","q\"\\\n"])");
  // The literal is split because a hex escape takes in every hex digit that follows, so "\xffa"
  // would be read as one escape.
  EXPECT_EQ(CreateStringSet(std::string("\xff"
                                        "a"))
                .MarshalJSON(),
            R"(["\ufffda"])");
  EXPECT_EQ(CreateStringSet("\xc3\xbc").MarshalJSON(), "[\"\xc3\xbc\"]");
}

TEST(StringSetTest, RoundTripThroughJSONHooks) {
  StringSet in = CreateStringSet("x", "", "y z");
  // The assignment finds to_json by argument-dependent lookup, and get<StringSet>() finds
  // from_json the same way; both need string_set_json.h.
  nlohmann::json j = in;
  EXPECT_EQ(j.dump(), R"(["","x","y z"])");
  EXPECT_EQ(j.get<StringSet>(), in);
  EXPECT_EQ(nlohmann::json("one").get<StringSet>(), CreateStringSet("one"));
  EXPECT_THROW((void)nlohmann::json::parse("[1]").get<StringSet>(), nlohmann::json::exception);
}

TEST(StringSetTest, SetAlgebraBuildsIndependentSets) {
  StringSet a = CreateStringSet("a", "b", "c");
  StringSet b = CreateStringSet("b", "c", "d");
  EXPECT_EQ(a.Intersection(b).ToSlice(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(a.Difference(b).ToSlice(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(a.Union(b).ToSlice(), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(a.Difference(a).IsEmpty());

  // A union with the empty set equals the original but is a separate set, so adding to u, like
  // removing from the copy c, must not show up in a.
  StringSet u = a.Union(NewStringSet());
  EXPECT_EQ(u, a);
  u.Add("new");
  StringSet c = CopyStringSet(a);
  c.Remove("a");
  EXPECT_EQ(a.ToSlice(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(StringSetTest, EqualsAndMembership) {
  EXPECT_TRUE(NewStringSet().Equals(NewStringSet()));
  EXPECT_FALSE(CreateStringSet("a").Equals(CreateStringSet("a", "b")));
  // The sizes match here, so the member comparison has to find the difference.
  EXPECT_FALSE(CreateStringSet("a", "b").Equals(CreateStringSet("a", "c")));
  EXPECT_TRUE(CreateStringSet("").Contains(""));
  EXPECT_FALSE(CreateStringSet("A").Contains("a"));
}

TEST(StringSetTest, FunctionsAndText) {
  StringSet s = CreateStringSet("apple", "avocado", "banana");
  // Records the calls to show that each member is offered once, in the first argument, with the
  // pattern second. Their order is left unchecked because it follows the hash set.
  std::vector<std::pair<std::string, std::string>> calls;
  StringSet m = s.FuncMatch(
      [&](const std::string& member, const std::string& pattern) {
        calls.emplace_back(member, pattern);
        return member.starts_with(pattern);
      },
      "a");
  EXPECT_EQ(m.ToSlice(), (std::vector<std::string>{"apple", "avocado"}));
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& [member, pattern] : calls) EXPECT_EQ(pattern, "a") << member;

  // "apple" and "avocado" both map to "a" and merge, so three members give two results.
  EXPECT_EQ(s.ApplyFunc([](const std::string& x) { return x.substr(0, 1); }).ToSlice(),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(CreateStringSet("b", "a").String(), "[a b]");
  EXPECT_EQ(NewStringSet().String(), "[]");
  EXPECT_TRUE(NewStringSet().ToSlice().empty());
}

}  // namespace
}  // namespace s3client::set
