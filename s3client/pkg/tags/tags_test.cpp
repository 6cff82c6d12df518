/*
 * Tests the tag rules from three sides: single pairs, sets filled through Set or from a map, and
 * XML documents. Results are compared with the shared error constants, so a test fails when the
 * wrong rule refuses the input, not just when none does. The two helpers build long strings and
 * documents of a given size for the limit cases.
 */
#include "s3client/pkg/tags/tags.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace s3client::tags {
namespace {

using vorerero::io::StringReader;

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// With repeatKeys every tag is named k0; otherwise the names run from k0 to k(count - 1).
std::string document(size_t count, bool repeatKeys = false) {
  std::string body = "<Tagging xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><TagSet>";
  for (size_t i = 0; i < count; ++i) {
    body += fmt::format("<Tag><Key>k{}</Key><Value>v</Value></Tag>", repeatKeys ? 0 : i);
  }
  return body + "</TagSet></Tagging>";
}

TEST(TagsTest, KeysAndValuesAreCheckedInCodePoints) {
  struct Case {
    std::string key, value;
    vorerero::Error want;
  };
  // Each limit is tried at its last allowed length and one past it. The euro signs take three
  // bytes each, so a limit counted in bytes would refuse them. An '=' is allowed in both key and
  // value.
  const Case cases[] = {
      {repeat("k", 128), "", {}},      {repeat("k", 129), "", errInvalidTagKey},
      {repeat("\u20ac", 128), "", {}},  // 384 bytes
      {"", "v", errInvalidTagKey},     {"a&b", "v", errInvalidTagKey},
      {"k", repeat("v", 256), {}},     {"k", repeat("v", 257), errInvalidTagValue},
      {"k", "a&", errInvalidTagValue}, {"k=1", "v=2", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((Tag{c.key, c.value}.Validate()), c.want) << c.key.size() << " " << c.value.size();
    // A fresh set per case lets the count show that a refused pair was not stored.
    Tags t = Tags::NewObjectTags();
    EXPECT_EQ(t.Set(c.key, c.value), c.want);
    EXPECT_EQ(t.Count(), c.want ? 0u : 1u);
  }
  EXPECT_EQ(vorerero::errors::As<errTag>(errInvalidTagKey)->Code(), "InvalidTag");
  EXPECT_EQ(vorerero::errors::As<errTag>(errTooManyTags)->Code(), "BadRequest");
}

TEST(TagsTest, AFullSetTakesOnlyNewValuesForItsKeys) {
  Tags t = Tags::NewObjectTags();
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(t.Set(fmt::format("k{}", i), "v"));
  EXPECT_EQ(t.Set("new", "v"), errTooManyObjectTags);
  // The set is full here, yet k3 is already in it, so the new value is taken and the count stays
  // 10.
  EXPECT_FALSE(t.Set("k3", "changed"));
  EXPECT_EQ(t.ToMap().at("k3"), "changed");
  EXPECT_EQ(t.Count(), 10u);

  Tags b = Tags::NewBucketTags();
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(b.Set(fmt::format("k{}", i), "v"));
  EXPECT_EQ(b.Set("new", "v"), errTooManyTags);
}

TEST(TagsTest, MapTextAndRemoval) {
  // Given as b then a, but the map sorts them, so the text starts with "a=".
  auto t = Tags::MapToBucketTags({{"b", "2"}, {"a", ""}});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->String(), "a=&b=2");
  auto m = t->ToMap();
  m["c"] = "3";
  EXPECT_EQ(t->Count(), 2u);  // a copy
  t->Remove("missing");
  t->Remove("a");
  EXPECT_EQ(t->String(), "b=2");
  EXPECT_EQ(Tags::NewObjectTags().String(), "");
  EXPECT_EQ(Tags::MapToObjectTags({{"", "x"}}).error(), errInvalidTagKey);
}

TEST(TagsTest, DocumentsAreWrittenWithKeyThenValue) {
  // The value is refused for its '&', before any XML is written. The '<' in the key is allowed and
  // appears below as an escaped entity.
  auto t = Tags::MapToObjectTags({{"k", ""}, {"a<b", "x&amp"}});
  EXPECT_EQ(t.error(), errInvalidTagValue);
  t = Tags::MapToObjectTags({{"k", ""}, {"a<b", "1"}});
  ASSERT_TRUE(t);
  EXPECT_EQ(*t->MarshalXML(),
            "<Tagging><TagSet><Tag><Key>a&lt;b</Key><Value>1</Value></Tag><Tag><Key>k</Key><Value/></Tag></TagSet>"
            "</Tagging>");
  EXPECT_EQ(*Tags::NewBucketTags().MarshalXML(), "<Tagging><TagSet/></Tagging>");
}

TEST(TagsTest, DocumentsAreReadWithTheirKindsLimits) {
  struct Case {
    std::string name;
    std::string body;
    bool object;
    vorerero::Error want;
    size_t count = 0;
  };
  // Several bodies break more than one rule, and the expected error fixes the order of the checks.
  // Eleven repeated keys report the count, not the duplicate; eleven empty keys report the key,
  // because each tag is checked while it is read. In the last case an empty second TagSet clears
  // the tag from the first.
  const Case cases[] = {
      {"ten object tags", document(10), true, {}, 10},
      {"eleven object tags", document(11), true, errTooManyObjectTags},
      {"eleven repeated keys: the count comes first", document(11, true), true, errTooManyObjectTags},
      {"two repeated keys", document(2, true), true, errDuplicateTagKey},
      {"fifty bucket tags", document(50), false, {}, 50},
      {"fifty-one bucket tags", document(51), false, errTooManyTags},
      {"an empty key before the count",
       "<Tagging><TagSet>" + repeat("<Tag><Key></Key><Value/></Tag>", 11) + "</TagSet></Tagging>", true,
       errInvalidTagKey},
      {"no TagSet", "<Tagging><Other/></Tagging>", true, {}, 0},
      {"the last TagSet wins", "<Tagging><TagSet><Tag><Key>a</Key></Tag></TagSet><TagSet/></Tagging>", false, {}, 0},
  };
  for (const Case& c : cases) {
    StringReader r(c.body);
    auto t = c.object ? ParseObjectXML(r) : ParseBucketXML(r);
    if (c.want) {
      EXPECT_FALSE(t) << c.name;
      // EXPECT_FALSE does not end the test, so error() is read only when there is one.
      if (!t) {
        EXPECT_EQ(t.error(), c.want) << c.name << ": " << t.error().Message();
      }
      continue;
    }
    ASSERT_TRUE(t) << c.name << ": " << t.error().Message();
    EXPECT_EQ(t->Count(), c.count) << c.name;
    EXPECT_EQ(t->IsObject(), c.object) << c.name;
  }
  StringReader wrongRoot("<TagSet/>");
  EXPECT_FALSE(ParseBucketXML(wrongRoot));
  // A root without any TagSet is a valid empty set, while a TagSet as the root is refused.
  StringReader empty("<Tagging/>");
  auto e = ParseObjectXML(empty);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->String(), "");
}

}  // namespace
}  // namespace s3client::tags
