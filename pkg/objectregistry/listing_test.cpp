// Listings against the registry: prefixes taken literally, delimiters (the
// representative-key query), markers, truncation and versions.
#include "pkg/objectregistry/errors.h"
#include "pkg/objectregistry/registry_test_fixture.h"

namespace vorerero::objectregistry::testing {
namespace {

// Registers keys for a listing and reduces a page's entries to their key names, keeping order and
// repeats: a key with three listed versions appears three times.
class ListingTest : public RegistryTest {
 protected:
  void Keys(const conf::VirtualBucket& b, const std::vector<std::string>& keys) {
    for (const std::string& k : keys) Register(b, {.key = k});
  }
  static std::vector<std::string> Names(const std::vector<ObjectInfo>& objects) {
    std::vector<std::string> out;
    for (const ObjectInfo& o : objects) out.push_back(o.Key);
    return out;
  }
};

using Strings = std::vector<std::string>;

// With no prefix the key a/ collapses into the common prefix a/, but under the prefix a/ it is an
// entry, since no delimiter follows the prefix. A limit of 2 there fetches a/, a/1 and a/2; the
// third row only marks the page truncated, and a/1 becomes the next marker.
TEST_F(ListingTest, ObjectsByPrefixDelimiterAndMarker) {
  const conf::VirtualBucket b = NewBucket("listing", "Disabled");
  // Pairs such as a_b1 and axb1, or 50%off and 50xoff, differ just where LIKE would read a
  // wildcard, so an unescaped prefix would match both. The accented prefix is two characters but
  // three bytes; SQL's SUBSTRING counts characters, so the search for the delimiter starts at
  // character 3.
  Keys(b, {"a/", "a/1", "a/2", "a/x/1", "a/x/2", "a/y", "a_b1", "axb1", "b", "50%off", "50xoff", "c\\d", "cxd",
           "\xC3\xA9/x/1", "\xC3\xA9/y", "o'k"});
  struct Case {
    std::string prefix, marker, delimiter;
    int max;
    Strings objects, prefixes;
    bool truncated = false;
    std::string next;
  } cases[] = {
      {"", "", "/", 100, {"50%off", "50xoff", "a_b1", "axb1", "b", "c\\d", "cxd", "o'k"}, {"a/", "\xC3\xA9/"}},
      {"a/", "", "/", 100, {"a/", "a/1", "a/2", "a/y"}, {"a/x/"}},
      {"a_b", "", "", 100, {"a_b1"}, {}},
      {"50%", "", "", 100, {"50%off"}, {}},
      {"c\\", "", "", 100, {"c\\d"}, {}},
      {"o'", "", "/", 100, {"o'k"}, {}},
      {"\xC3\xA9/", "", "/", 100, {"\xC3\xA9/y"}, {"\xC3\xA9/x/"}},
      {"a/", "", "", 2, {"a/", "a/1"}, {}, true, "a/1"},
      {"a/", "a/1", "", 2, {"a/2", "a/x/1"}, {}, true, "a/x/1"},
      {"", "", "", 0, {}, {}},
      {"", "", "/", -1, {}, {}},
  };
  for (const Case& c : cases) {
    const std::string name = "prefix " + c.prefix + " marker " + c.marker + " delimiter " + c.delimiter;
    auto got = reg_->ListBucketObjects(ctx_, b, c.prefix, c.marker, c.delimiter, c.max);
    ASSERT_TRUE(got) << name << ": " << got.error().Message();
    EXPECT_EQ(Names(got->Objects), c.objects) << name;
    EXPECT_EQ(got->Prefixes, c.prefixes) << name;
    EXPECT_EQ(got->IsTruncated, c.truncated) << name;
    EXPECT_EQ(got->NextMarker, c.next) << name;
  }
}

// A page that ends in a common prefix continues after the whole group,
// rather than returning the same prefix again.
TEST_F(ListingTest, APageEndingInACommonPrefixContinuesAfterTheGroup) {
  const conf::VirtualBucket b = NewBucket("pages", "Disabled");
  Keys(b, {"a/1", "a/2", "b"});
  // The query finds the representative keys a/1 and b, one more than the limit; a/1 is kept and
  // collapses into a/, which becomes the marker.
  auto first = reg_->ListBucketObjects(ctx_, b, "", "", "/", 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Prefixes, Strings{"a/"});
  EXPECT_TRUE(first->IsTruncated);
  EXPECT_EQ(first->NextMarker, "a/");
  // The marker equals its own common prefix, so the listing starts after a/ plus the largest code
  // point, beyond a/2. Starting right after a/ would find a/1 and report the same prefix again.
  auto second = reg_->ListBucketObjects(ctx_, b, "", first->NextMarker, "/", 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(Names(second->Objects), Strings{"b"});
  EXPECT_TRUE(second->Prefixes.empty());
  EXPECT_FALSE(second->IsTruncated);

  // Five keys two by two: every key exactly once.
  const conf::VirtualBucket five = NewBucket("five", "Disabled");
  Keys(five, {"k1", "k2", "k3", "k4", "k5"});
  Strings seen;
  std::string marker;
  // Three pages are enough; the bound of five ends the loop if a marker fails to advance, and seen
  // then shows the repeats.
  for (int page = 0; page < 5; ++page) {
    auto got = reg_->ListBucketObjects(ctx_, five, "", marker, "", 2);
    ASSERT_TRUE(got);
    for (const ObjectInfo& o : got->Objects) seen.push_back(o.Key);
    if (!got->IsTruncated) break;
    marker = got->NextMarker;
  }
  EXPECT_EQ(seen, (Strings{"k1", "k2", "k3", "k4", "k5"}));
}

TEST_F(ListingTest, VersionsListEveryVersionAndContinueAfterTheNullVersion) {
  const conf::VirtualBucket b = NewBucket("versions", "Enabled");
  const ObjectInfo null = Register(b, {.key = "k"});
  const ObjectInfo v1 = Register(b, {.key = "k", .versioned = true});
  const ObjectInfo v2 = Register(b, {.key = "k", .versioned = true});
  Register(b, {.key = "gone", .versioned = true});
  ASSERT_FALSE(reg_->DeleteVirtualObject(ctx_, b, "gone", DeleteVersionedMarker).Err);
  Register(b, {.key = "z"});

  // Neither old versions nor deleted keys are current objects.
  auto current = reg_->ListBucketObjects(ctx_, b, "", "", "", 100);
  ASSERT_TRUE(current);
  EXPECT_EQ(Names(current->Objects), (Strings{"k", "z"}));
  ASSERT_EQ(current->Objects.size(), 2u);
  EXPECT_EQ(current->Objects[0].ModTime, v2.ModTime);

  auto all = reg_->ListBucketObjectVersions(ctx_, b, "", "", "", "", 100);
  ASSERT_TRUE(all);
  EXPECT_EQ(Names(all->Objects), (Strings{"gone", "gone", "k", "k", "k", "z"}));

  // A page that ends on the null version names it "null"; the next page
  // starts with the versions of k older than it, then later keys.
  auto page = reg_->ListBucketObjectVersions(ctx_, b, "k", "", "", "", 3);
  ASSERT_TRUE(page);
  // The limit equals the number of k's versions: a fourth row is asked for and not found, so a
  // full page alone does not count as truncated.
  EXPECT_FALSE(page->IsTruncated);
  // The id of v1 decodes to its modification time, so the page starts with the rows of k older
  // than that: the null version, then z, which is cut off.
  auto cut = reg_->ListBucketObjectVersions(ctx_, b, "", "k", v1.VersionID, "", 1);
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->Objects.size(), 1u);
  EXPECT_EQ(cut->Objects[0].ID, null.ID);
  EXPECT_EQ(cut->Objects[0].VersionID, "");
  EXPECT_TRUE(cut->IsTruncated);
  EXPECT_EQ(cut->NextMarker, "k");
  EXPECT_EQ(cut->NextVersionIDMarker, "null");
  // The word null encodes no time, so the listing first reads mod_time from the null version's
  // row. Nothing of k is older, which leaves z.
  auto rest = reg_->ListBucketObjectVersions(ctx_, b, "", cut->NextMarker, cut->NextVersionIDMarker, "", 10);
  ASSERT_TRUE(rest);
  EXPECT_EQ(Names(rest->Objects), Strings{"z"});

  // Under the null version of a key, its older versioned rows follow.
  const conf::VirtualBucket s = NewBucket("suspended", "Suspended");
  const ObjectInfo old = Register(s, {.key = "k", .versioned = true});
  Register(s, {.key = "k"});
  auto below = reg_->ListBucketObjectVersions(ctx_, s, "", "k", "null", "", 10);
  ASSERT_TRUE(below);
  ASSERT_EQ(below->Objects.size(), 1u);
  EXPECT_EQ(below->Objects[0].ID, old.ID);

  EXPECT_EQ(reg_->ListBucketObjectVersions(ctx_, b, "", "k", "!!", "", 10).error(), ErrInvalidVersionIDMarker);
  // A key marker without a null version: only later keys.
  auto later = reg_->ListBucketObjectVersions(ctx_, b, "", "gone", "null", "", 10);
  // The search for a null version of gone finds no row, so no time bound is set and the condition
  // is just key > gone, which skips both of gone's own rows.
  ASSERT_TRUE(later);
  EXPECT_EQ(Names(later->Objects), (Strings{"k", "k", "k", "z"}));
}

TEST_F(ListingTest, VersionsOfKeysUnderACommonPrefixCollapseIntoIt) {
  const conf::VirtualBucket b = NewBucket("grouped", "Enabled");
  for (const char* k : {"d/1", "d/1", "d/2", "e"}) Register(b, {.key = k, .versioned = true});
  // The representative keys are d/1 and e, so both versions of d/1 are read and merge into one d/,
  // while d/2 is not read.
  auto got = reg_->ListBucketObjectVersions(ctx_, b, "", "", "", "/", 10);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Prefixes, Strings{"d/"});
  EXPECT_EQ(Names(got->Objects), Strings{"e"});
  auto first = reg_->ListBucketObjectVersions(ctx_, b, "", "", "", "/", 1);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->IsTruncated);
  EXPECT_EQ(first->NextMarker, "d/");
  EXPECT_EQ(first->NextVersionIDMarker, "");
  // With an empty version marker, d/ is recognised as a common prefix and its whole group is
  // skipped; with a version id the key marker would be used as it stands.
  auto next = reg_->ListBucketObjectVersions(ctx_, b, "", first->NextMarker, first->NextVersionIDMarker, "/", 1);
  ASSERT_TRUE(next);
  EXPECT_EQ(Names(next->Objects), Strings{"e"});
}

}  // namespace
}  // namespace vorerero::objectregistry::testing
