/*
 * Checks the rules a virtual bucket must meet, its lookups by region, and the generation of
 * upstream bucket names, all on records built in memory and without a database. The helpers build
 * a bucket that passes validation, and the tests break one thing at a time or ask for something it
 * does not have. Ids and pointers between the records are both filled in, because the lookups go
 * by id while validation looks at the attached records.
 */
#include "pkg/conf/virtual_bucket.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "pkg/conf/errors.h"
#include "pkg/conf/records.h"

namespace vorerero::conf {
namespace {

// One data shard and one upstream region make this a simple region, which UpstreamRegion()
// requires. No backend is attached.
std::shared_ptr<VirtualRegion> regionNamed(const std::string& name) {
  auto vr = std::make_shared<VirtualRegion>();
  vr->ID = UUID::NewRandom();
  vr->Name = name;
  vr->DataShards = 1;
  auto ur = std::make_shared<UpstreamRegion>();
  ur->ID = UUID::NewRandom();
  ur->Name = name + "-up";
  vr->UpstreamRegions.push_back(ur);
  return vr;
}

// Places the bucket on the first upstream region, so the region passed in must have at least one.
std::shared_ptr<UpstreamBucket> bucketIn(const std::shared_ptr<VirtualRegion>& vr, const std::string& name) {
  auto ub = std::make_shared<UpstreamBucket>();
  ub->ID = UUID::NewRandom();
  ub->Name = name;
  ub->VirtualRegionID = vr->ID;
  ub->VirtualRegion = vr;
  ub->UpstreamRegionID = vr->UpstreamRegions[0]->ID;
  ub->UpstreamRegion = vr->UpstreamRegions[0];
  return ub;
}

// The valid starting point for the cases. The state is left unset, and validation accepts that.
VirtualBucket newBucket() {
  VirtualBucket vb;
  vb.Name = "photos";
  vb.Versioning = "Disabled";
  vb.VirtualRegion = regionNamed("eu");
  vb.VirtualRegionID = vb.VirtualRegion->ID;
  vb.UpstreamBuckets = {bucketIn(vb.VirtualRegion, "photos-0011223344556677")};
  return vb;
}

TEST(VirtualBucketTest, ValidateReportsTheFirstBrokenRule) {
  auto other = regionNamed("us");
  // Each case changes a new bucket, so none affects another. Where a change breaks two rules, want
  // names the one that must be reported first.
  struct Case {
    const char* label;
    std::function<void(VirtualBucket&)> change;
    const Error* want;
  };
  std::vector<Case> cases = {
      {"new bucket", [](VirtualBucket&) {}, nullptr},
      {"blank name first",
       [](VirtualBucket& vb) {
         // The missing region would be an error too, but the name is checked before it.
         vb.Name = "   ";
         vb.VirtualRegion.reset();
       },
       &ErrVirtualBucketNameInvalid},
      {"no region, no upstream buckets",
       [](VirtualBucket& vb) {
         vb.VirtualRegion.reset();
         vb.UpstreamBuckets.clear();
       },
       &ErrVirtualRegionMissing},
      {"unnamed region", [](VirtualBucket& vb) { vb.VirtualRegion->Name = ""; }, &ErrVirtualRegionMissing},
      {"no upstream buckets", [](VirtualBucket& vb) { vb.UpstreamBuckets.clear(); }, &ErrUpstreamBucketMissing},
      {"upstream bucket without region, before its name",
       [](VirtualBucket& vb) {
         // Two faults in one upstream bucket: the missing region has to win over the empty name.
         vb.UpstreamBuckets[0]->VirtualRegion.reset();
         vb.UpstreamBuckets[0]->Name = "";
       },
       &ErrUpstreamBucketNoVirtualRegion},
      {"upstream bucket without upstream region",
       [](VirtualBucket& vb) { vb.UpstreamBuckets[0]->UpstreamRegion.reset(); }, &ErrUpstreamBucketNoUpstreamRegion},
      {"upstream bucket in a blank region",
       [](VirtualBucket& vb) {
         // A blank name on an upstream bucket's region is an invalid name, whereas an empty name
         // on the bucket's own region counts as a missing region.
         auto blank = regionNamed(" ");
         vb.UpstreamBuckets[0]->VirtualRegion = blank;
       },
       &ErrVirtualRegionNameInvalid},
      {"blank upstream bucket name", [](VirtualBucket& vb) { vb.UpstreamBuckets[0]->Name = " "; },
       &ErrUpstreamBucketNameInvalid},
      {"versioning in lower case", [](VirtualBucket& vb) { vb.Versioning = "enabled"; },
       &ErrVirtualBucketVersioningInvalid},
      {"empty versioning", [](VirtualBucket& vb) { vb.Versioning = ""; }, &ErrVirtualBucketVersioningInvalid},
      {"state", [](VirtualBucket& vb) { vb.State = "deleted"; }, &ErrVirtualBucketStateInvalid},
      {"same name on other upstream regions",
       [&](VirtualBucket& vb) { vb.UpstreamBuckets.push_back(bucketIn(other, vb.UpstreamBuckets[0]->Name)); }, nullptr},
      {"same name on one upstream region in two regions",
       [&](VirtualBucket& vb) {
         auto clash = bucketIn(other, vb.UpstreamBuckets[0]->Name);
         // Sharing the upstream region is what makes the equal names clash. In the case before,
         // the same name sits on two different upstream regions and is accepted.
         clash->UpstreamRegionID = vb.UpstreamBuckets[0]->UpstreamRegionID;
         vb.UpstreamBuckets.push_back(clash);
       },
       &ErrVirtualBucketDuplicateVirtualRegionName},
  };
  for (const Case& c : cases) {
    VirtualBucket vb = newBucket();
    c.change(vb);
    Error err = vb.Validate();
    if (!c.want) {
      EXPECT_FALSE(err) << c.label << ": " << err.Message();
    } else {
      EXPECT_TRUE(errors::Is(err, *c.want)) << c.label << ": " << err.Message();
    }
  }
  VirtualBucket vb = newBucket();
  vb.VirtualRegion.reset();
  EXPECT_EQ(vb.Validate().Message(), "virtual bucket invalid: virtual region missing");
}

TEST(VirtualBucketTest, LookupsByRegionCompareIdsOnly) {
  VirtualBucket vb = newBucket();
  auto other = regionNamed("us");
  auto home = vb.VirtualRegion;
  EXPECT_EQ(vb.UpstreamBucketsByRegion(*home).value(), vb.UpstreamBuckets);
  EXPECT_EQ(vb.UpstreamBucketsByRegion(*other).error(), ErrUpstreamBucketMissing);
  EXPECT_TRUE(vb.HasBucketLocation(*home));
  EXPECT_FALSE(vb.HasBucketLocation(*other));
  EXPECT_EQ(vb.UpstreamName(*home, *home->UpstreamRegions[0]).value(), "photos-0011223344556677");

  // A bucket in the region, but on another upstream region.
  auto missing = vb.UpstreamName(*home, *other->UpstreamRegions[0]);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "upstream bucket not available for virtual region eu: upstream bucket name missing");
  EXPECT_TRUE(errors::Is(missing.error(), ErrUpstreamBucketNameMissing));

  // A region record with another name but the same id still matches.
  VirtualRegion renamed = *home;
  renamed.Name = "renamed";
  EXPECT_TRUE(vb.HasBucketLocation(renamed));
}

TEST(VirtualBucketTest, UpstreamRegionOfTheBucketsSimpleRegion) {
  VirtualBucket vb = newBucket();
  EXPECT_EQ(vb.UpstreamRegion()->Name, "eu-up");
  EXPECT_EQ(vb.Backend().error(), ErrBackendMissing);
  // A single parity shard is enough to make the region no longer simple. It is set back to 0 so
  // that the next check reaches the empty list of upstream regions.
  vb.VirtualRegion->ParityShards = 1;
  EXPECT_EQ(vb.UpstreamRegion().error(), ErrVirtualRegionNotSimple);
  vb.VirtualRegion->ParityShards = 0;
  vb.VirtualRegion->UpstreamRegions.clear();
  EXPECT_EQ(vb.UpstreamRegion().error(), ErrUpstreamRegionMissing);
  vb.SetCaching(true);
  EXPECT_TRUE(vb.Caching);
}

// True for an empty string as well, so the test below checks the length first.
bool isLowerHex(std::string_view s) { return s.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

// The name is cut to 32 bytes and trailing dots are removed before the suffix is added. With 30
// letters and two dots nothing is cut, yet both dots go and 30 letters remain.
TEST(GenerateBucketNameTest, CutNameHyphenAndSixteenRandomHexDigits) {
  struct Case {
    std::string name;
    std::string want_prefix;
  } cases[] = {
      {"abcde", "abcde"},
      {std::string(40, 'x'), std::string(32, 'x')},
      {std::string(32, 'y'), std::string(32, 'y')},
      // A cut that ends in "." would give ".-", which bucket names forbid.
      {std::string(31, 'z') + ".tail", std::string(31, 'z')},
      {std::string(30, 'w') + "..", std::string(30, 'w')},
      // The cut counts bytes: a two-byte character may be split.
      {std::string(31, 'a') + "\xc3\xa9", std::string(31, 'a') + "\xc3"},
  };
  for (const Case& c : cases) {
    std::string got = detail::generateBucketName(c.name);
    // The 17 are the hyphen and 16 hex digits: "abcde" gives 22 characters in all.
    ASSERT_EQ(got.size(), c.want_prefix.size() + 17) << got;
    EXPECT_EQ(got.substr(0, c.want_prefix.size()), c.want_prefix);
    EXPECT_EQ(got[c.want_prefix.size()], '-');
    EXPECT_TRUE(isLowerHex(got.substr(c.want_prefix.size() + 1))) << got;
  }
  std::set<std::string> names;
  // The set drops duplicates, so a size of 100 means that the same input gave a different name
  // each time.
  for (int i = 0; i < 100; ++i) names.insert(detail::generateBucketName("same"));
  EXPECT_EQ(names.size(), 100u);
}

}  // namespace
}  // namespace vorerero::conf
