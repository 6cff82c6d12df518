/*
 * Runs the store's virtual region operations against a database and checks both the returned
 * errors and the rows left behind. A typical test creates backends with AddBackend, builds or
 * loads a VirtualRegion record, passes it to a store call and then reads back through the store or
 * with plain SQL. The fixture's statement log shows what reached the database, so some refusals
 * can be checked for coming before a write. Steps within a test build on one another: the default
 * region, retired backends and earlier renames or removals decide which error a later call gives.
 */
#include "pkg/conf/store_test_fixture.h"

namespace vorerero::conf {
namespace {

// Adds record-building helpers to the store fixture. The tests share store_, ctx_ and hook_, and
// hook_ holds the log of statements run.
class VirtualRegionStoreTest : public testing::StoreTest {
 protected:
  // A simple region record on the backend of that name, as the admin API
  // builds it: the backend named, the upstream region new.
  static VirtualRegion simpleOn(const conf::Backend& backend, const std::string& name, const std::string& upstream) {
    VirtualRegion vr;
    vr.Name = name;
    // One data shard and an untouched parity count make the region simple, which matches the
    // single upstream region added below.
    vr.DataShards = 1;
    auto ur = std::make_shared<UpstreamRegion>();
    ur->Name = upstream;
    // Only the id is copied. The Backend pointer stays empty, so the store has to find the backend
    // itself from this id.
    ur->BackendID = backend.ID;
    vr.UpstreamRegions.push_back(ur);
    return vr;
  }
  // Keeps the order of the list, since for composite regions that order is the shard order under
  // test.
  std::vector<std::string> upstreamNames(const VirtualRegion& vr) {
    std::vector<std::string> out;
    for (const auto& ur : vr.UpstreamRegions) out.push_back(ur->Name);
    return out;
  }
};

// With only a name set, the shard counts keep their defaults, which give no valid dispersal. The
// unchanged length of the statement log proves that the record is refused before the database is
// asked anything.
TEST_F(VirtualRegionStoreTest, InvalidDispersalRunsNoStatement) {
  VirtualRegion vr;
  vr.Name = "r";
  size_t before = hook_->Queries().size();
  EXPECT_EQ(store_->AddVirtualRegion(ctx_, vr), ErrVirtualRegionDispersalInvalid);
  EXPECT_EQ(hook_->Queries().size(), before);
}

TEST_F(VirtualRegionStoreTest, SimpleAddStoresUpstreamRegionRegionAndLink) {
  conf::Backend mine = AddBackend("mine", kUserEndpoint, {{"a", "A"}});
  VirtualRegion vr = simpleOn(mine, "B", "b");
  // A second owner of the upstream record, taken before the add. The checks below go through it to
  // show that the store fills in the caller's own object with the id and the loaded backend,
  // whatever it does to the list in vr.
  std::shared_ptr<UpstreamRegion> held = vr.UpstreamRegions[0];
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means success. Reads
  // return a result that is true on success and are therefore checked the other way round.
  ASSERT_FALSE(store_->AddVirtualRegion(ctx_, vr));
  EXPECT_FALSE(vr.ID.IsNil());
  EXPECT_EQ(vr.State, "active");
  EXPECT_FALSE(held->ID.IsNil());
  ASSERT_TRUE(held->Backend);
  EXPECT_EQ(held->Backend->Name, "mine");

  auto read = store_->VirtualRegionByName(ctx_, "B", {});
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->ID, vr.ID);
  // The add must write the stored creation time back into the caller's record, or the two would
  // differ here.
  EXPECT_EQ(read->CreatedAt, vr.CreatedAt);
  ASSERT_EQ(read->UpstreamRegions.size(), 1u);
  EXPECT_EQ(read->UpstreamRegions[0]->ID, held->ID);
  EXPECT_EQ(read->UpstreamRegions[0]->Backend->ID, mine.ID);
  // Two rows: upstream region "a" from AddBackend and "b" from this add.
  EXPECT_EQ(Count("SELECT count(*) FROM upstream_regions WHERE backend_id = '" + mine.ID.String() + "'"), 2);

  // The record now has an id: adding it again is refused.
  EXPECT_EQ(store_->AddVirtualRegion(ctx_, vr), ErrVirtualRegionAlreadySaved);
}

// Each case breaks one rule of adding a simple region. The names start with N except for the two
// cases about names already taken, so the count at the end can tell whether a refused add left a
// row behind.
TEST_F(VirtualRegionStoreTest, SimpleAddRefusals) {
  conf::Backend mine = AddBackend("mine", kUserEndpoint, {{"a", "A"}});
  conf::Backend aws = AddBackend("aws", "https://s3.amazonaws.com", {});
  conf::Backend fresh = AddBackend("fresh", "http://127.0.0.1:9001", {{"f", "F"}}, false);
  conf::Backend old = AddBackend("old", "http://127.0.0.1:9002", {{"o", "O"}});
  // Retiring the backend retires its region O as well, but the row stays and keeps its name. That
  // is why a new region called O is refused below.
  ASSERT_FALSE(store_->RetireBackend(ctx_, old.ID));
  struct Case {
    const char* label;
    VirtualRegion vr;
    const Error* want;
    const char* message;  // checked when set
  };
  // simpleOn sets no Backend pointer, so clearing the id leaves nothing that names a backend. This
  // gives "missing", while the random id in the next record gives "not found".
  auto without_backend = simpleOn(mine, "N1", "n1");
  without_backend.UpstreamRegions[0]->BackendID = UUID();
  auto unknown_backend = simpleOn(mine, "N2", "n2");
  unknown_backend.UpstreamRegions[0]->BackendID = UUID::NewRandom();
  auto saved_upstream = simpleOn(mine, "N3", "n3");
  // An id on the upstream region marks it as stored already, and a simple add only creates new
  // ones.
  saved_upstream.UpstreamRegions[0]->ID = UUID::NewRandom();
  // The records are copied in here, but their upstream regions are shared pointers, so a copy and
  // its source point at the same upstream objects. The changes above must be made to the record
  // meant for that case only.
  std::vector<Case> cases = {
      {"catalogued provider", simpleOn(aws, "N4", "n4"), &ErrBackendTopologyNotUserDefined,
       "virtual region N4 is not valid: backend topology is not user-defined"},
      {"embryonic backend", simpleOn(fresh, "N5", "n5"), &ErrBackendNotActive, nullptr},
      {"name of a retired region", simpleOn(mine, "O", "n6"), &ErrVirtualRegionNameInUse, nullptr},
      {"name of a system region", simpleOn(mine, "#WBC", "n7"), &ErrVirtualRegionNameInUse, nullptr},
      {"no backend", without_backend, &ErrBackendMissing, "simple virtual region is not valid: backend missing"},
      {"unknown backend", unknown_backend, &ErrBackendNotFound, "virtual region N2 invalid: backend not found"},
      {"saved upstream region", saved_upstream, &ErrUpstreamRegionAlreadySaved, nullptr},
      {"blank upstream name", simpleOn(mine, "N8", " "), &ErrUpstreamRegionNameInvalid, nullptr},
      // The store refuses before the unique index would, in its own words.
      {"the backend's upstream name again", simpleOn(mine, "N9", "a"), &ErrBackendDuplicateUpstreamRegionName,
       "upstream region a invalid: backend has two or more upstream regions with the same name"},
  };
  // The loop variable is not const because the store writes into the record it is given.
  for (Case& c : cases) {
    Error err = store_->AddVirtualRegion(ctx_, c.vr);
    EXPECT_TRUE(errors::Is(err, *c.want)) << c.label << ": " << err.Message();
    if (c.message) {
      EXPECT_EQ(err.Message(), c.message) << c.label;
    }
    // A refused add must leave the id nil. With an id set, a corrected record would be turned away
    // as already saved on the next try.
    EXPECT_TRUE(c.vr.ID.IsNil()) << c.label;
  }
  // A backend given by its loaded record (by name) is found too.
  VirtualRegion by_name = simpleOn(mine, "N10", "n10");
  // With the id cleared, the loaded record is all that is left to point to the backend.
  by_name.UpstreamRegions[0]->BackendID = UUID();
  by_name.UpstreamRegions[0]->Backend = std::make_shared<conf::Backend>(mine);
  EXPECT_FALSE(store_->AddVirtualRegion(ctx_, by_name));
  // The one match is N10. The other N names were refused and must have left no row.
  EXPECT_EQ(Count("SELECT count(*) FROM virtual_regions WHERE name LIKE 'N%'"), 1);
}

// Covers both ways to name the upstream regions of a composite region: by their stored ids for the
// erasure region, and by backend id plus upstream name for the replicated one.
TEST_F(VirtualRegionStoreTest, CompositeAddKeepsTheShardOrder) {
  conf::Backend b1 = AddBackend("b1", kUserEndpoint, {{"x", "X"}, {"y", "Y"}});
  conf::Backend b2 = AddBackend("b2", "http://127.0.0.1:9001", {{"z", "Z"}});
  // Looks up the stored id that AddBackend loaded into the backend's record.
  auto id = [](const conf::Backend& b, const std::string& name) {
    for (const auto& ur : b.UpstreamRegions) {
      if (ur->Name == name) return ur->ID.String();
    }
    return std::string();
  };
  // The order z, y, x runs against both the alphabet and the order of creation, so a read that
  // sorted by name or by insertion would fail. Three entries less two data shards leave one parity
  // shard, and with two data shards the region is an erasure region, where discarding data shards
  // is allowed.
  auto erasure = NewVirtualRegion("EC", 2, true, "balanced", {id(b2, "z"), id(b1, "y"), id(b1, "x")});
  ASSERT_TRUE(erasure);
  ASSERT_FALSE(store_->AddVirtualRegion(ctx_, *erasure));
  EXPECT_EQ(erasure->State, "active");
  EXPECT_EQ(upstreamNames(*erasure), (std::vector<std::string>{"z", "y", "x"}));  // reloaded into the record
  auto read = store_->VirtualRegionByName(ctx_, "EC", {});
  ASSERT_TRUE(read);
  EXPECT_EQ(upstreamNames(*read), (std::vector<std::string>{"z", "y", "x"}));
  EXPECT_EQ(read->ParityShards, 1);
  EXPECT_TRUE(read->DiscardDataShards);

  // An entry by backend id and upstream name finds the stored region.
  VirtualRegion rep;
  // Built by hand rather than with NewVirtualRegion, so the parity count must be set to fit: one
  // data and one parity shard for two upstream regions.
  rep.Name = "REP";
  rep.DataShards = 1;
  rep.ParityShards = 1;
  // The pairs hold pointers to the backends, so the records are not copied. The upstream ids stay
  // nil and the store has to look them up.
  for (const auto& [backend, name] : {std::pair{&b1, "x"}, std::pair{&b2, "z"}}) {
    auto ur = std::make_shared<UpstreamRegion>();
    ur->Name = name;
    ur->BackendID = backend->ID;
    rep.UpstreamRegions.push_back(ur);
  }
  ASSERT_FALSE(store_->AddVirtualRegion(ctx_, rep));
  // After the add the record carries the stored id, which shows that the entry was matched to the
  // existing upstream region and not saved as a new one.
  EXPECT_EQ(rep.UpstreamRegions[0]->ID.String(), id(b1, "x"));
  EXPECT_EQ(Count("SELECT count(*) FROM region_links WHERE virtual_region_id = '" + rep.ID.String() + "'"), 2);
}

// A composite region may only be built from stored upstream regions on active backends, with no
// upstream region used twice. Each refusal must also leave no virtual region row.
TEST_F(VirtualRegionStoreTest, CompositeAddRefusals) {
  conf::Backend b1 = AddBackend("b1", kUserEndpoint, {{"x", "X"}});
  // The last argument leaves this backend inactive, so z exists and can be found but may not be
  // used.
  conf::Backend b2 = AddBackend("b2", "http://127.0.0.1:9001", {{"z", "Z"}}, false);
  std::string x = b1.UpstreamRegions[0]->ID.String();
  std::string z = b2.UpstreamRegions[0]->ID.String();
  struct Case {
    std::vector<std::string> entries;
    const Error* want;
    const char* message;
  } cases[] = {
      {{x, UUID::NewRandom().String()},
       &ErrUpstreamRegionNotFound,
       "upstream region  not valid: upstream region not found"},
      {{x, z}, &ErrBackendNotActive, "upstream region z not valid: backend is not active"},
      // One upstream region named twice, by id and by backend and name.
      {{x, b1.ID.String()}, &ErrUpstreamRegionNotFound, nullptr},
  };
  for (const Case& c : cases) {
    // One data shard and two entries give one parity shard, so the record is a valid replication
    // and building it succeeds. The refusal therefore has to come from the store. An entry given
    // by id has no name, which is why the first expected message has two spaces in a row.
    auto vr = NewVirtualRegion("C", 1, false, "", c.entries);
    ASSERT_TRUE(vr);
    Error err = store_->AddVirtualRegion(ctx_, *vr);
    EXPECT_TRUE(errors::Is(err, *c.want)) << err.Message();
    if (c.message) {
      EXPECT_EQ(err.Message(), c.message);
    }
  }
  // Both entries mean x, but nothing in the record shows it by id: the first carries the stored
  // id, the second a nil id with a backend id and a name. The clash appears once the second entry
  // is resolved to its stored row.
  VirtualRegion twice;
  twice.Name = "TWICE";
  twice.DataShards = 1;
  twice.ParityShards = 1;
  // A copy, so that whatever the store writes into the entry does not reach the record held by b1.
  twice.UpstreamRegions.push_back(std::make_shared<UpstreamRegion>(*b1.UpstreamRegions[0]));
  auto by_name = std::make_shared<UpstreamRegion>();
  by_name->Name = "x";
  by_name->BackendID = b1.ID;
  twice.UpstreamRegions.push_back(by_name);
  EXPECT_TRUE(errors::Is(store_->AddVirtualRegion(ctx_, twice), ErrUpstreamRegionNotUnique));
  EXPECT_EQ(Count("SELECT count(*) FROM virtual_regions"), 4);  // X, Z and the system regions
}

// The virtual name can be changed on both kinds of backend, the upstream name only where the
// topology is user-defined. The first half shows the allowed renames, the table the refusals.
TEST_F(VirtualRegionStoreTest, UpdateRenamesWhereTheTopologyAllows) {
  conf::Backend mine = AddBackend("mine", kUserEndpoint, {{"a", "A"}, {"b", "B"}});
  conf::Backend aws = AddBackend("aws", "https://s3.amazonaws.com", {{"eu-west-1", "Ireland"}});
  // Returns a fresh record on each call, read with the empty state filter. A missing region makes
  // value() fail, so a load also checks that the name exists.
  auto load = [&](const std::string& name) { return store_->VirtualRegionByName(ctx_, name, {}).value(); };

  VirtualRegion ireland = load("Ireland");
  ireland.Name = "Dublin";
  ASSERT_FALSE(store_->UpdateSimpleVirtualRegion(ctx_, ireland));
  // The upstream name stays as it was: renaming the virtual region must not touch it.
  EXPECT_EQ(load("Dublin").UpstreamRegions[0]->Name, "eu-west-1");

  // Loaded anew so that the upstream name is the only difference from the stored row.
  VirtualRegion moved = load("Dublin");
  moved.UpstreamRegions[0]->Name = "eu-west-2";
  EXPECT_EQ(store_->UpdateSimpleVirtualRegion(ctx_, moved).Message(),
            "upstream region name cannot be changed: backend topology is not user-defined");

  VirtualRegion a = load("A");
  a.Name = "A2";
  a.UpstreamRegions[0]->Name = "a2";
  a.UpstreamRegions[0]->ID = UUID();  // takes the stored one's id
  ASSERT_FALSE(store_->UpdateSimpleVirtualRegion(ctx_, a));
  EXPECT_FALSE(a.UpstreamRegions[0]->ID.IsNil());
  EXPECT_EQ(load("A2").UpstreamRegions[0]->Name, "a2");

  // The change is applied to a freshly loaded A2, so each case differs from the stored region only
  // in what its function alters.
  struct Case {
    const char* label;
    std::function<void(VirtualRegion&)> change;
    const Error* want;
    const char* message;
  };
  std::vector<Case> cases = {
      {"retired in the record", [](VirtualRegion& v) { v.State = "retired"; }, &ErrVirtualRegionStateTransitionInvalid,
       "target virtual region A2 can not be updated: virtual region state transition is not valid"},
      {"another upstream region", [](VirtualRegion& v) { v.UpstreamRegions[0]->ID = UUID::NewRandom(); },
       &ErrUpstreamRegionIDInvalid, nullptr},
      {"not saved", [](VirtualRegion& v) { v.ID = UUID(); }, &ErrVirtualRegionNotSaved, nullptr},
      {"unknown", [](VirtualRegion& v) { v.ID = UUID::NewRandom(); }, &ErrVirtualRegionNotFound, nullptr},
      {"blank name", [](VirtualRegion& v) { v.Name = ""; }, &ErrVirtualRegionNameInvalid,
       "virtual region is not valid: virtual region name is not valid"},
      // Names another region holds: the store's refusal, not the unique index's.
      {"another region's name", [](VirtualRegion& v) { v.Name = "Dublin"; }, &ErrVirtualRegionNameInUse, nullptr},
      {"the backend's other upstream region", [](VirtualRegion& v) { v.UpstreamRegions[0]->Name = "b"; },
       &ErrBackendDuplicateUpstreamRegionName,
       "upstream region b invalid: backend has two or more upstream regions with the same name"},
      {"composite record",
       [](VirtualRegion& v) {
         // One data and one parity shard need two upstream regions with different ids. The copy
         // gets a new id so that the record is a well-formed composite, and the refusal is about
         // its kind and not about a shard mismatch or a duplicate.
         v.ParityShards = 1;
         v.UpstreamRegions.push_back(std::make_shared<UpstreamRegion>(*v.UpstreamRegions[0]));
         v.UpstreamRegions.back()->ID = UUID::NewRandom();
       },
       &ErrVirtualRegionNotSimple, nullptr},
  };
  for (const Case& c : cases) {
    // This load also guards the cases before it: had a refused update gone through and renamed the
    // region, A2 would no longer be found.
    VirtualRegion v = load("A2");
    c.change(v);
    Error err = store_->UpdateSimpleVirtualRegion(ctx_, v);
    EXPECT_TRUE(errors::Is(err, *c.want)) << c.label << ": " << err.Message();
    if (c.message) {
      EXPECT_EQ(err.Message(), c.message) << c.label;
    }
  }
  // The system regions are looked up by name: they cannot be renamed.
  auto wbc = store_->WriteBackCacheVirtualRegion(ctx_).value();
  wbc.Name = "cache";
  EXPECT_TRUE(errors::Is(store_->UpdateSimpleVirtualRegion(ctx_, wbc), ErrVirtualRegionNotFound));
  // The lookup goes by the stored name, so finding the region again proves that the row was not
  // renamed.
  EXPECT_TRUE(store_->WriteBackCacheVirtualRegion(ctx_));
}

// At most one region may carry the default flag. The test moves the flag, sets it when no region
// has it, and checks that refused names leave it where it was.
TEST_F(VirtualRegionStoreTest, SetDefault) {
  AddBackend("mine", kUserEndpoint, {{"a", "A"}, {"b", "B"}});
  AddBackend("old", "http://127.0.0.1:9002", {{"o", "O"}}, false);
  // No call has set a default yet: A, the first region of the first backend, holds it from the
  // setup, and the regions added after it do not take it over.
  EXPECT_EQ(Text("SELECT name FROM virtual_regions WHERE is_default"), "A");

  size_t before = hook_->Queries().size();
  ASSERT_FALSE(store_->SetDefaultVirtualRegion(ctx_, "A"));
  // Setting the region that is already the default must not write. The call may still read, so the
  // loop looks for UPDATE statements and does not compare the length of the log.
  for (size_t i = before; i < hook_->Queries().size(); ++i) {
    EXPECT_FALSE(hook_->Queries()[i].starts_with("UPDATE")) << hook_->Queries()[i];
  }
  ASSERT_FALSE(store_->SetDefaultVirtualRegion(ctx_, "B"));
  // string_agg joins the names of all flagged rows. If the old flag were not cleared, the result
  // would hold both names and not just B.
  EXPECT_EQ(Text("SELECT string_agg(name, ',') FROM virtual_regions WHERE is_default"), "B");
  // Clears the flag everywhere, to show that a default can be set when there is no old one to
  // replace.
  Exec("UPDATE virtual_regions SET is_default = false");
  ASSERT_FALSE(store_->SetDefaultVirtualRegion(ctx_, "A"));
  EXPECT_EQ(Text("SELECT string_agg(name, ',') FROM virtual_regions WHERE is_default"), "A");

  // Only an active region that can take buckets may be the default.
  for (const char* name : {"nowhere", "O", "#WBC", "#RC"}) {
    EXPECT_EQ(store_->SetDefaultVirtualRegion(ctx_, name), ErrVirtualRegionNotFound) << name;
  }
  EXPECT_EQ(Text("SELECT string_agg(name, ',') FROM virtual_regions WHERE is_default"), "A");
}

// Checks the conditions that block a removal, one after the other, then lifts them and removes the
// composite region before the simple one it was built on. The order matters because the composite
// depends on the upstream regions of A and B.
TEST_F(VirtualRegionStoreTest, Remove) {
  conf::Backend mine = AddBackend("mine", kUserEndpoint, {{"a", "A"}, {"b", "B"}, {"c", "C"}});
  conf::Backend aws = AddBackend("aws", "https://s3.amazonaws.com", {});
  conf::Backend solo = AddBackend("solo", "http://127.0.0.1:9001", {{"s", "S"}});
  auto region = [&](const std::string& name) { return store_->VirtualRegionByName(ctx_, name, {}).value(); };
  auto composite = NewVirtualRegion(
      "AB", 1, false, "", {region("A").UpstreamRegions[0]->ID.String(), region("B").UpstreamRegions[0]->ID.String()});
  ASSERT_TRUE(composite);
  ASSERT_FALSE(store_->AddVirtualRegion(ctx_, *composite));

  // The backend still has B and C, so A is refused for being the default and not for being the
  // last simple region.
  EXPECT_EQ(store_->RemoveVirtualRegion(ctx_, region("A").ID), ErrVirtualRegionIsDefault);
  // S is the one region of its backend. It is not the default, so this shows the rule about the
  // last simple region on its own.
  EXPECT_EQ(store_->RemoveVirtualRegion(ctx_, region("S").ID), ErrOnlySimpleVirtualRegionLeft);
  EXPECT_EQ(store_->RemoveVirtualRegion(ctx_, region("us-east-1").ID).Message(),
            "simple virtual region cannot be removed: backend topology is not user-defined");
  auto rc = store_->ReadCacheVirtualRegion(ctx_).value();
  // The id is real and was just read from the store, yet a system region is reported as not found,
  // so it cannot be removed by id either.
  EXPECT_EQ(store_->RemoveVirtualRegion(ctx_, rc.ID), ErrVirtualRegionNotFound);
  // B's upstream region still takes part in AB: refused with the store's
  // own error, before any statement changes a row.
  size_t before = hook_->Queries().size();
  EXPECT_EQ(store_->RemoveVirtualRegion(ctx_, region("B").ID), ErrCompositeVirtualRegionFound);
  // The log may also hold the reads that load B and check the rules, so only statements that
  // delete are looked for.
  for (size_t i = before; i < hook_->Queries().size(); ++i) {
    EXPECT_FALSE(hook_->Queries()[i].starts_with("DELETE")) << hook_->Queries()[i];
  }
  EXPECT_TRUE(store_->VirtualRegionByName(ctx_, "B", {}));

  // The bucket is placed in C alone. C is neither the default nor the last simple region of its
  // backend, so the bucket is what blocks its removal.
  auto vb = store_->AddVirtualBucket(ctx_, "photos", "C");
  ASSERT_TRUE(vb) << vb.error().Message();
  EXPECT_EQ(store_->RemoveVirtualRegion(ctx_, region("C").ID), ErrVirtualRegionInUse);

  // A segment instance in a region means data is still there.
  UUID segment = UUID::NewRandom();
  // The rows are written directly because only their presence matters. The segment belongs to the
  // bucket in C, while its instance lies in the composite region, so the composite holds data
  // without having a bucket of its own. That separates "not empty" from "in use".
  Exec("INSERT INTO segments (id, virtual_bucket_id, size, tombstone) VALUES ('" + segment.String() + "', '" +
       vb->ID.String() + "', 1, false)");
  Exec("INSERT INTO segment_instances (id, segment_id, virtual_region_id, config, tombstone) VALUES ('" +
       UUID::NewRandom().String() + "', '" + segment.String() + "', '" + composite->ID.String() + "', '{}', false)");
  EXPECT_EQ(store_->RemoveVirtualRegion(ctx_, composite->ID), ErrVirtualRegionNotEmpty);
  // Lifts the block, so that the same removal can succeed next.
  Exec("DELETE FROM segment_instances");

  ASSERT_FALSE(store_->RemoveVirtualRegion(ctx_, composite->ID));
  // The links must go with the region, since B's upstream region counts as used for as long as a
  // composite is built on it.
  EXPECT_EQ(Count("SELECT count(*) FROM region_links WHERE virtual_region_id = '" + composite->ID.String() + "'"), 0);
  // Read before the removal, because afterwards B can no longer be loaded to get the id.
  UUID b_upstream = region("B").UpstreamRegions[0]->ID;
  // The same call was refused while AB existed. A and C remain on the backend, so the rule about
  // the last simple region does not apply. The upstream row is removed along with the region.
  ASSERT_FALSE(store_->RemoveVirtualRegion(ctx_, region("B").ID));
  EXPECT_EQ(Count("SELECT count(*) FROM upstream_regions WHERE id = '" + b_upstream.String() + "'"), 0);
  EXPECT_EQ(store_->VirtualRegionByName(ctx_, "B", {}).error(), ErrVirtualRegionNotFound);
}

// Sets up one region in each state: A active, F on a backend not yet activated, O retired. The
// reads are then compared under different state filters.
TEST_F(VirtualRegionStoreTest, ReadsAndTheirStateFilters) {
  conf::Backend mine = AddBackend("mine", kUserEndpoint, {{"a", "A"}});
  AddBackend("fresh", "http://127.0.0.1:9001", {{"f", "F"}}, false);
  conf::Backend old = AddBackend("old", "http://127.0.0.1:9002", {{"o", "O"}});
  ASSERT_FALSE(store_->RetireBackend(ctx_, old.ID));
  // Collects names into a set, so the checks do not depend on the order in which the store returns
  // regions.
  auto names = [&](const States& states) {
    std::set<std::string> out;
    auto regions = store_->VirtualRegions(ctx_, states);
    EXPECT_TRUE(regions) << regions.error().Message();
    if (regions) {
      for (const auto& vr : *regions) out.insert(vr->Name);
    }
    return out;
  };
  // An empty filter means active only, and "*" means every state, even beside another state. The
  // system regions do not show up under any of these filters.
  EXPECT_EQ(names({}), std::set<std::string>{"A"});
  EXPECT_EQ(names({"*"}), (std::set<std::string>{"A", "F", "O"}));
  EXPECT_EQ(names({"active", "*"}), (std::set<std::string>{"A", "F", "O"}));
  EXPECT_EQ(names({"retired"}), std::set<std::string>{"O"});
  // States are matched exactly: capitals are refused as an invalid state and do not just give an
  // empty list.
  EXPECT_EQ(store_->VirtualRegions(ctx_, {"ACTIVE"}).error(), ErrVirtualRegionStateInvalid);
  EXPECT_EQ(store_->VirtualRegionByName(ctx_, "A", {"deleted"}).error(), ErrVirtualRegionStateInvalid);

  auto wbc = store_->WriteBackCacheVirtualRegion(ctx_);
  ASSERT_TRUE(wbc) << wbc.error().Message();
  EXPECT_EQ(wbc->Name, "#WBC");
  ASSERT_EQ(wbc->UpstreamRegions.size(), 1u);
  EXPECT_EQ(wbc->UpstreamRegions[0]->Backend->Name, "#WBC");
  EXPECT_EQ(store_->ReadCacheVirtualRegion(ctx_)->Name, "#RC");
  // System regions can be read by id but not by name, as the next line shows. Code that needs one
  // by name uses its own getter.
  EXPECT_EQ(store_->VirtualRegionByID(ctx_, wbc->ID.String(), {})->Name, "#WBC");
  EXPECT_EQ(store_->VirtualRegionByName(ctx_, "#WBC", {}).error(), ErrVirtualRegionNotFound);
  EXPECT_EQ(store_->VirtualRegionByID(ctx_, UUID::NewRandom().String(), {}).error(), ErrVirtualRegionNotFound);
  // The text is not checked beforehand: it reaches the database, and the failed SELECT comes back
  // as the error. A well-formed but unknown id gives "not found" instead.
  Error not_uuid = store_->VirtualRegionByID(ctx_, "not-a-uuid", {}).error();
  EXPECT_TRUE(not_uuid.Message().starts_with("SELECT query failed: ")) << not_uuid.Message();

  auto a = store_->VirtualRegionByID(ctx_, mine.UpstreamRegions[0]->VirtualRegions[0]->ID.String(), {"*"});
  ASSERT_TRUE(a);
  ASSERT_EQ(a->UpstreamRegions.size(), 1u);
  EXPECT_EQ(a->UpstreamRegions[0]->VirtualRegions.size(), 1u);  // the upstream region's own list
  // The call returns a result that holds a bool. Comparing with false checks the answer itself,
  // whereas a bare truth test would only show that the query worked.
  EXPECT_EQ(store_->VirtualRegionByNameExists(ctx_, "O", {}), false);
  EXPECT_EQ(store_->VirtualRegionByNameExists(ctx_, "O", {"retired"}), true);
  EXPECT_EQ(store_->VirtualRegionByNameExists(ctx_, "#RC", {"*"}), false);

  // A backend name that matches nothing is passed over without an error. F stays out because its
  // backend is not in the list, although "*" would let its state through.
  auto by_backends = store_->VirtualRegionsByBackendNames(ctx_, {"mine", "old", "nobody"}, {"*"});
  ASSERT_TRUE(by_backends);
  std::set<std::string> found;
  for (const auto& vr : *by_backends) found.insert(vr->Name);
  EXPECT_EQ(found, (std::set<std::string>{"A", "O"}));
  EXPECT_EQ(store_->SimpleVirtualRegionByBackendNameAndUpstreamName(ctx_, "mine", "a", {})->Name, "A");
  // The upstream name "o" exists, but on the backend "old". Both parts of the pair must match.
  EXPECT_EQ(store_->SimpleVirtualRegionByBackendNameAndUpstreamName(ctx_, "mine", "o", {}).error(),
            ErrVirtualRegionNotFound);

  auto def = store_->DefaultVirtualRegion(ctx_);
  ASSERT_TRUE(def);
  EXPECT_EQ(def->Name, "A");
  // Without any flagged row the store reports a specific error and does not fall back to another
  // region.
  Exec("UPDATE virtual_regions SET is_default = false");
  EXPECT_EQ(store_->DefaultVirtualRegion(ctx_).error(), ErrDefaultVirtualRegionNotFound);
}

}  // namespace
}  // namespace vorerero::conf
