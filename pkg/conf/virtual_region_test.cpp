/*
 * Checks the rules that VirtualRegion and UpstreamRegion records keep in memory, without a store
 * or database. Small builders make records, and tables of cases then run them through dispersal,
 * construction from text entries, validation, lookups and list filters. The shard counts drive
 * most results: they decide whether a region is simple or composite, and that in turn decides
 * which checks apply and whether its upstream region and backend can be asked for. Where several
 * rules are broken at once, the tests also fix which one is reported.
 */
#include "pkg/conf/virtual_region.h"

#include <gtest/gtest.h>

#include "pkg/conf/errors.h"
#include "pkg/conf/records.h"

namespace vorerero::conf {
namespace {

// Three different well-formed ids, kept as text because NewVirtualRegion takes its entries as
// strings.
const char* kU1 = "11111111-1111-4111-8111-111111111111";
const char* kU2 = "22222222-2222-4222-8222-222222222222";
const char* kU3 = "33333333-3333-4333-8333-333333333333";

// Without an id the upstream region looks unsaved, and without a backend it looks unloaded.
// Several tests rely on these gaps.
std::shared_ptr<UpstreamRegion> upstream(const std::string& name, const UUID& id = UUID(),
                                         std::shared_ptr<Backend> backend = nullptr) {
  auto ur = std::make_shared<UpstreamRegion>();
  ur->Name = name;
  ur->ID = id;
  if (backend) {
    // The backend's id must be read before the pointer is moved on the next line, which leaves the
    // parameter empty. A backend without an id is given a random one here, so BackendID is set
    // whenever a backend is.
    ur->BackendID = backend->ID.IsNil() ? UUID::NewRandom() : backend->ID;
    ur->Backend = std::move(backend);
  }
  return ur;
}

// Gives each backend its own random id, so two calls with the same name make two backends that
// agree in name only.
std::shared_ptr<Backend> backendAt(const std::string& name, const std::string& endpoint) {
  auto b = std::make_shared<Backend>();
  b->ID = UUID::NewRandom();
  b->Name = name;
  b->Endpoint = endpoint;
  return b;
}

// An empty list is filled with k + m upstream regions with random ids, so the record fits its
// shard counts: (2, 1) gets u0, u1 and u2. A caller that wants no upstream regions must clear the
// list afterwards.
VirtualRegion region(const std::string& name, int64_t k, int64_t m,
                     std::vector<std::shared_ptr<UpstreamRegion>> urs = {}) {
  VirtualRegion vr;
  vr.Name = name;
  vr.DataShards = k;
  vr.ParityShards = m;
  if (urs.empty()) {
    for (int64_t i = 0; i < k + m; ++i) urs.push_back(upstream("u" + std::to_string(i), UUID::NewRandom()));
  }
  vr.UpstreamRegions = std::move(urs);
  return vr;
}

// With one data shard, parity 0 is a singleton, 1 or more is replication and a negative count is
// invalid. Fewer than one data shard is invalid whatever the parity. Two or more give erasure even
// with parity 0 or -1, so this method alone does not show that a parity count is usable.
TEST(VirtualRegionTest, DispersalFollowsTheShardCounts) {
  struct Case {
    int64_t k, m;
    Dispersal want;
  } cases[] = {
      {1, 0, kDispersalSingleton}, {1, 1, kDispersalReplication}, {1, 3, kDispersalReplication},
      {0, 0, kDispersalInvalid},   {1, -1, kDispersalInvalid},    {-1, 5, kDispersalInvalid},
      {2, 0, kDispersalErasure},   {2, -1, kDispersalErasure},    {4, 2, kDispersalErasure},
  };
  for (const Case& c : cases) {
    VirtualRegion vr;
    vr.DataShards = c.k;
    vr.ParityShards = c.m;
    EXPECT_EQ(vr.DispersalMethod(), c.want) << c.k << "," << c.m;
    EXPECT_EQ(vr.IsSimple(), c.want == kDispersalSingleton);
    // An invalid dispersal is neither simple nor composite, so the two methods are not opposites
    // of each other.
    EXPECT_EQ(vr.IsComposite(), c.want == kDispersalReplication || c.want == kDispersalErasure);
  }
}

// The name alone is not enough: the region must also be restricted. The match is exact, so lower
// case or a trailing space makes it an ordinary region.
TEST(VirtualRegionTest, CacheRegionsAreRestrictedAndNamedExactly) {
  struct Case {
    bool restricted;
    const char* name;
    bool rc, wbc;
  } cases[] = {
      {true, "#RC", true, false},  {true, "#WBC", false, true},   {false, "#RC", false, false},
      {true, "#rc", false, false}, {true, "#WBC ", false, false},
  };
  for (const Case& c : cases) {
    VirtualRegion vr;
    vr.Restricted = c.restricted;
    vr.Name = c.name;
    EXPECT_EQ(vr.IsReadCacheRegion(), c.rc) << c.name;
    EXPECT_EQ(vr.IsWriteBackCacheRegion(), c.wbc) << c.name;
    EXPECT_EQ(vr.IsCacheRegion(), c.rc || c.wbc) << c.name;
  }
}

// Parity is not passed in but worked out as entries less data shards: three entries with k = 1
// give 2, with k = 2 they give 1. For k = 2 and two entries it would be 0, and for k = 3 it would
// be -1, and both are refused. An empty list is reported before a bad shard count.
TEST(NewVirtualRegionTest, BuildsRegionsAndRefusesBadInput) {
  struct Case {
    int64_t k;
    bool discard;
    std::vector<std::string> entries;
    const Error* want_err;  // a value of the package, or null
    bool parser_error;      // the UUID parser's own error
    int64_t want_parity;
    Dispersal want_dispersal;
  } cases[] = {
      {1, false, {kU1}, nullptr, false, 0, kDispersalSingleton},
      {1, false, {kU1, kU2, kU3}, nullptr, false, 2, kDispersalReplication},
      {2, false, {kU1, kU2}, &ErrParityShardsInvalid, false, 0, {}},
      {2, false, {kU1, kU2, kU3}, nullptr, false, 1, kDispersalErasure},
      {3, false, {kU1, kU2}, &ErrParityShardsInvalid, false, 0, {}},
      {0, false, {kU1}, &ErrDataShardsInvalid, false, 0, {}},
      {5, false, {}, &ErrUpstreamRegionMissing, false, 0, {}},
      {0, false, {}, &ErrUpstreamRegionMissing, false, 0, {}},
      {1, true, {kU1, kU2}, &ErrDiscardDataShardsInvalid, false, 0, {}},
      {2, true, {kU1, kU2, kU3}, nullptr, false, 1, kDispersalErasure},
      {1, false, {"not-a-uuid:name"}, &ErrUpstreamRegionInvalid, false, 0, {}},
      {1, false, {"not-a-uuid"}, nullptr, true, 0, {}},
      {1, false, {std::string(kU1) + ":a:b"}, nullptr, true, 0, {}},
      // The bad entry is reported before the bad shard count.
      {0, false, {kU1, "bad"}, nullptr, true, 0, {}},
  };
  for (const Case& c : cases) {
    // Uses the last entry, which in the table is the malformed one wherever there is one.
    std::string label = std::to_string(c.k) + " " + (c.entries.empty() ? "" : c.entries.back());
    auto vr = NewVirtualRegion("vr", c.k, c.discard, "balanced", c.entries);
    // Failing cases end at the continue below, so their parity and dispersal columns are only
    // placeholders.
    if (c.want_err || c.parser_error) {
      ASSERT_FALSE(vr) << label;
      if (c.want_err) {
        EXPECT_EQ(vr.error(), *c.want_err) << label << ": " << vr.error().Message();
      } else {
        // The parser's error is no value of this package, so the test can only say what it is not.
        // A bad id before a single colon gives ErrUpstreamRegionInvalid, while a bad entry without
        // a colon, or one with two colons, gives the parser's error.
        EXPECT_FALSE(errors::Is(vr.error(), ErrUpstreamRegionInvalid)) << label;
      }
      continue;
    }
    ASSERT_TRUE(vr) << label << ": " << vr.error().Message();
    EXPECT_EQ(vr->ParityShards, c.want_parity) << label;
    EXPECT_EQ(vr->DispersalMethod(), c.want_dispersal) << label;
    // A new record has no id and no state. Saving it fills them in, and the store refuses to add a
    // record that already has an id.
    EXPECT_TRUE(vr->ID.IsNil());
    EXPECT_EQ(vr->State, "");
    EXPECT_EQ(vr->PerformanceProfile, "balanced");
    ASSERT_EQ(vr->UpstreamRegions.size(), c.entries.size());
    for (const auto& ur : vr->UpstreamRegions) {
      ASSERT_EQ(ur->VirtualRegions.size(), 1u);  // the back reference
      EXPECT_EQ(ur->VirtualRegions[0]->Name, "vr");
    }
  }
}

// An entry with a colon is a backend id and an upstream name, and leaves the upstream region's own
// id nil. An entry without one is the upstream region's id, and leaves the name empty.
TEST(NewVirtualRegionTest, EntriesGiveIdsAndNames) {
  auto vr = NewVirtualRegion("r", 1, false, "", {std::string(kU2) + ":eu-west", kU3});
  ASSERT_TRUE(vr);
  EXPECT_TRUE(vr->UpstreamRegions[0]->ID.IsNil());
  EXPECT_EQ(vr->UpstreamRegions[0]->BackendID.String(), kU2);
  EXPECT_EQ(vr->UpstreamRegions[0]->Name, "eu-west");
  EXPECT_EQ(vr->UpstreamRegions[1]->ID.String(), kU3);
  EXPECT_EQ(vr->UpstreamRegions[1]->Name, "");
}

// The order of the checks is part of the behaviour: a blank name is reported even when the
// dispersal is invalid too. The flag "full" adds the checks on each upstream region itself.
TEST(VirtualRegionTest, ValidateReportsTheFirstBrokenRule) {
  auto b1 = backendAt("b1", "http://127.0.0.1:9000");
  auto b2 = backendAt("b2", "http://127.0.0.1:9001");
  UUID same = UUID::NewRandom();
  struct Case {
    const char* label;
    VirtualRegion vr;
    bool full;
    const Error* want;  // null: valid
  };
  // Takes the record by value and returns the changed copy, so a case can be written as one
  // expression.
  auto with = [](VirtualRegion vr, auto&& change) {
    change(vr);
    return vr;
  };
  // Two upstream regions clash when they share an id. With nil ids they are compared by upstream
  // name and backend name, so two backends called "b1" clash although their own ids differ.
  // Without loaded backends there is nothing to compare, and the record passes.
  std::vector<Case> cases = {
      {"blank name first", region("  ", 0, 0), true, &ErrVirtualRegionNameInvalid},
      {"invalid dispersal", region("r", 0, 0), true, &ErrVirtualRegionDispersalInvalid},
      {"erasure profile in capitals", with(region("r", 2, 1), [](auto& v) { v.PerformanceProfile = "BALANCED"; }), true,
       nullptr},
      {"erasure unknown profile", with(region("r", 2, 1), [](auto& v) { v.PerformanceProfile = "fast"; }), true,
       &ErrPerformanceProfileInvalid},
      {"erasure may discard",
       with(region("r", 2, 1),
            [](auto& v) {
              // An erasure region needs a known profile, so one is set here to let the discard
              // flag be the thing under test. Replication ignores the profile but refuses the
              // flag.
              v.PerformanceProfile = "basic";
              v.DiscardDataShards = true;
            }),
       true, nullptr},
      {"replication ignores profile", with(region("r", 1, 1), [](auto& v) { v.PerformanceProfile = "fast"; }), true,
       nullptr},
      {"replication may not discard", with(region("r", 1, 1), [](auto& v) { v.DiscardDataShards = true; }), true,
       &ErrDiscardDataShardsInvalid},
      {"shard count mismatch", region("r", 1, 1, {upstream("a", UUID::NewRandom())}), true,
       &ErrUpstreamRegionsShardMismatch},
      {"blank upstream name, full", region("r", 1, 0, {upstream(" ", UUID::NewRandom())}), true,
       &ErrUpstreamRegionNameInvalid},
      {"blank upstream name, not full", region("r", 1, 0, {upstream(" ", UUID::NewRandom())}), false, nullptr},
      {"state", with(region("r", 1, 0), [](auto& v) { v.State = "deleted"; }), true, &ErrVirtualRegionStateInvalid},
      {"same id twice", region("r", 1, 1, {upstream("a", same), upstream("b", same)}), true,
       &ErrUpstreamRegionNotUnique},
      {"nil ids, no backends", region("r", 1, 1, {upstream("a"), upstream("a")}), true, nullptr},
      {"nil ids, same backend name",
       region("r", 1, 1, {upstream("a", UUID(), b1), upstream("a", UUID(), backendAt("b1", ""))}), true,
       &ErrUpstreamRegionNotUnique},
      {"nil ids, other backends", region("r", 1, 1, {upstream("a", UUID(), b1), upstream("a", UUID(), b2)}), true,
       nullptr},
  };
  for (const Case& c : cases) {
    Error err = c.vr.Validate(c.full);
    if (!c.want) {
      EXPECT_FALSE(err) << c.label << ": " << err.Message();
    } else {
      EXPECT_TRUE(errors::Is(err, *c.want)) << c.label << ": " << err.Message();
    }
  }
  // Uniqueness is checked even when "full" is false, unlike the upstream region's own name.
  EXPECT_EQ(region("r", 1, 1, {upstream("a", same), upstream("b", same)}).Validate(false).Message(),
            "upstream region a invalid: upstream region is not unique");
  // The empty name is put into the message as it is, which leaves two spaces in a row.
  EXPECT_EQ(region("r", 1, 0, {upstream("", UUID::NewRandom())}).Validate(true).Message(),
            "upstream region  is not valid: upstream region name is not valid");
}

TEST(VirtualRegionTest, UpstreamBackendAndRemovability) {
  auto user = backendAt("mine", "http://127.0.0.1:9000");
  auto catalogued = backendAt("aws", "https://s3.amazonaws.com");
  VirtualRegion simple = region("s", 1, 0, {upstream("a", UUID::NewRandom(), user)});
  VirtualRegion erasure = region("e", 2, 1);
  VirtualRegion empty = region("x", 1, 0, {});
  // The builder replaced the empty list with one upstream region, so it has to be emptied by hand.
  empty.UpstreamRegions.clear();
  // The shard counts say simple but the list holds two entries, which is what makes Upstream()
  // report too many.
  VirtualRegion two = region("t", 1, 0, {upstream("a"), upstream("b")});
  VirtualRegion unloaded = region("u", 1, 0, {upstream("a", UUID::NewRandom())});

  // The kind of region is checked before the length of the list: a composite region gives "not
  // simple" and not "too many".
  EXPECT_EQ(erasure.Upstream().error(), ErrVirtualRegionNotSimple);
  EXPECT_EQ(empty.Upstream().error(), ErrUpstreamRegionMissing);
  EXPECT_EQ(two.Upstream().error(), ErrTooManyUpstreamRegions);
  EXPECT_EQ(erasure.Backend().error(), ErrVirtualRegionNotSimple);
  EXPECT_EQ(unloaded.Backend().error(), ErrBackendMissing);
  ASSERT_TRUE(simple.Upstream());
  EXPECT_EQ(simple.Upstream()->Name, "a");
  ASSERT_TRUE(simple.Backend());
  EXPECT_EQ(simple.Backend()->Name, "mine");

  EXPECT_EQ(erasure.IsRemovable(), true);  // without a look at its upstream regions
  // IsRemovable returns a result that holds a bool. Comparing with false reads the answer, while
  // ASSERT_FALSE on the result further down means that no answer could be given.
  EXPECT_EQ(region("c", 1, 0, {upstream("a", UUID::NewRandom(), catalogued)}).IsRemovable(), false);
  EXPECT_EQ(simple.IsRemovable(), true);
  auto misconfigured = unloaded.IsRemovable();
  ASSERT_FALSE(misconfigured);
  EXPECT_EQ(misconfigured.error().Message(), "virtual region misconfigured: backend missing");
  // The message gains a prefix, but the original error can still be found with errors::Is.
  EXPECT_TRUE(errors::Is(misconfigured.error(), ErrBackendMissing));
}

TEST(VirtualRegionTest, ListFilters) {
  auto b1 = backendAt("b1", "http://127.0.0.1:9000");
  auto b2 = backendAt("b2", "http://127.0.0.1:9001");
  auto s1 = std::make_shared<VirtualRegion>(region("s1", 1, 0, {upstream("a", UUID::NewRandom(), b1)}));
  auto s2 = std::make_shared<VirtualRegion>(region("s2", 1, 0, {upstream("a", UUID::NewRandom(), b2)}));
  auto rep = std::make_shared<VirtualRegion>(region("rep", 1, 1));
  auto bad = std::make_shared<VirtualRegion>(region("bad", 0, 0));
  std::vector<std::shared_ptr<VirtualRegion>> all = {s1, rep, s2, bad};
  // The lists hold shared pointers, so equality here means the very same objects in the same
  // order.
  EXPECT_EQ(SimpleVirtualRegions(all), (std::vector{s1, s2}));
  // The filter returns what is not simple, so the region with an invalid dispersal is included,
  // although its IsComposite() is false.
  EXPECT_EQ(CompositeVirtualRegions(all), (std::vector{rep, bad}));
  EXPECT_TRUE(SimpleVirtualRegions({rep}).empty());
  // The replicated region has no loaded backends and yet causes no error, so only simple regions
  // are examined.
  EXPECT_EQ(VirtualRegionsByBackend(all, b2->ID).value(), (std::vector{s2}));
  auto unloaded = std::make_shared<VirtualRegion>(region("u", 1, 0, {upstream("a", UUID::NewRandom())}));
  // A simple region without its backend fails the whole call, even though s1 before it already
  // matches. The caller gets no partial list.
  EXPECT_EQ(VirtualRegionsByBackend({s1, unloaded}, b1->ID).error(), ErrBackendMissing);
}

// An upstream region must belong to exactly one simple region and may take part in composites
// beside it. Their order in the list does not matter.
TEST(UpstreamRegionTest, SimpleVirtualRegionAndValidate) {
  auto simple = std::make_shared<VirtualRegion>(region("s", 1, 0));
  auto composite = std::make_shared<VirtualRegion>(region("c", 1, 1));
  auto invalid = std::make_shared<VirtualRegion>(region("i", 0, 0));
  UpstreamRegion ur;
  ur.Name = "a";
  ur.VirtualRegions = {composite, simple};
  EXPECT_EQ(ur.SimpleVirtualRegion().value(), simple);

  // The same region listed twice counts as two, because entries are counted without comparing
  // them.
  ur.VirtualRegions = {simple, simple};
  EXPECT_EQ(ur.SimpleVirtualRegion().error().Message(),
            "upstream region has multiple simple virtual regions: upstream region is not valid");
  ur.VirtualRegions = {composite};
  auto none = ur.SimpleVirtualRegion();
  EXPECT_EQ(none.error().Message(), "upstream region missing simple virtual region: upstream region is not valid");
  EXPECT_TRUE(errors::Is(none.error(), ErrUpstreamRegionInvalid));

  // The virtual regions are looked at only in a full validation, so the invalid one passes the
  // first check and fails the second.
  ur.VirtualRegions = {invalid};
  EXPECT_FALSE(ur.Validate(false));
  EXPECT_EQ(ur.Validate(true).Message(),
            "one or more virtual regions is not valid: virtual region dispersal configuration is not valid");
  // A tab counts as blank, and the name is checked even when the validation is not full.
  ur.Name = "\t";
  EXPECT_EQ(ur.Validate(false), ErrUpstreamRegionNameInvalid);
}

}  // namespace
}  // namespace vorerero::conf
