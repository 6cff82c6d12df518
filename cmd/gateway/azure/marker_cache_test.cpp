/*
 * Exercises the marker cache through its public calls: the nearest lookup, the separation of
 * listings and the eviction order. Markers are short made-up texts, so each expected value names
 * the insertion it came from.
 */
#include "cmd/gateway/azure/marker_cache.h"

#include <gtest/gtest.h>

namespace vorerero::cmd::azure {
namespace {

const ListingScope kAll{.Bucket = "b", .Prefix = "", .Delimiter = ""};

TEST(MarkerCacheTest, NearestRecordedPageAtOrBeforeTheMarker) {
  azureMarkerCache c;
  c.insert(kAll, "c", "m1");
  c.insert(kAll, "f", "m2");
  EXPECT_EQ(c.getNearestMarker(kAll, ""), "");
  EXPECT_EQ(c.getNearestMarker(kAll, "a"), "");
  EXPECT_EQ(c.getNearestMarker(kAll, "c"), "m1");
  EXPECT_EQ(c.getNearestMarker(kAll, "d"), "m1");
  EXPECT_EQ(c.getNearestMarker(kAll, "f"), "m2");
  EXPECT_EQ(c.getNearestMarker(kAll, "z"), "m2");
  // Equal names: the latest insertion; a known marker is not replaced.
  c.insert(kAll, "f", "m3");
  // "m3" is already recorded under "f", so this call changes nothing. That is why the lookup for
  // "b" below finds no entry at "a".
  c.insert(kAll, "a", "m3");
  EXPECT_EQ(c.getNearestMarker(kAll, "g"), "m3");
  EXPECT_EQ(c.getNearestMarker(kAll, "b"), "");
  // Removing "m3" uncovers "m2", which was recorded under the same last name "f".
  c.erase(kAll, "m3");
  EXPECT_EQ(c.getNearestMarker(kAll, "g"), "m2");
}

TEST(MarkerCacheTest, ScopedByBucketPrefixAndDelimiter) {
  azureMarkerCache c;
  c.insert(kAll, "c", "m1");
  // Each scope differs from kAll in a way that a careless key could miss. The last one moves "b"
  // from bucket to prefix, which plain joining of the parts would not tell apart.
  for (const ListingScope& other : {ListingScope{.Bucket = "b", .Prefix = "c", .Delimiter = ""},
                                    ListingScope{.Bucket = "b", .Prefix = "", .Delimiter = "/"},
                                    ListingScope{.Bucket = "bb", .Prefix = "", .Delimiter = ""},
                                    ListingScope{.Bucket = "", .Prefix = "b", .Delimiter = ""}}) {
    EXPECT_EQ(c.getNearestMarker(other, "z"), "") << other.Bucket << "|" << other.Prefix << "|" << other.Delimiter;
  }
  // The same marker text under another scope is another entry, so this removes nothing.
  c.erase(ListingScope{.Bucket = "b", .Prefix = "c", .Delimiter = ""}, "m1");
  EXPECT_EQ(c.getNearestMarker(kAll, "z"), "m1");
}

TEST(MarkerCacheTest, OldestLeavesFirst) {
  // With room for two, the third insertion pushes out "m1", and no name at or before "a" is left.
  azureMarkerCache c(2);
  c.insert(kAll, "a", "m1");
  c.insert(kAll, "b", "m2");
  c.insert(kAll, "c", "m3");
  EXPECT_EQ(c.size(), 2u);
  EXPECT_EQ(c.getNearestMarker(kAll, "a"), "");
  EXPECT_EQ(c.getNearestMarker(kAll, "b"), "m2");
}

}  // namespace
}  // namespace vorerero::cmd::azure
