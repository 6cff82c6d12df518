/*
 * Drives backends through add, activate, retire and remove against a test database, then checks
 * both the records handed back and the rows behind them. A backend goes from embryonic to active
 * to retired, and a retired one can be removed. The fixture's AddBackend also activates unless its
 * last argument is false, so tests of the add itself call store_->AddBackend. The database starts
 * with one system backend that has two upstream and two virtual regions, and row counts include
 * these unless the query filters them out.
 */
#include "pkg/conf/store_test_fixture.h"

namespace vorerero::conf {
namespace {

using BackendStoreTest = testing::StoreTest;

// The id of the seeded system backend, named #WBC. A look-up by this id works, but BackendByName
// and RemoveBackend answer ErrBackendNotFound for it.
constexpr const char* kSystemBackendID = "00040c29-0b59-4b9c-a484-bea200ffa50c";

TEST_F(BackendStoreTest, AddFillsInTheRecordAndStoresEveryRow) {
  Backend b = NewBackend("mine", kUserEndpoint, "awsV4", {{"zone-a", "A"}, {"zone-b", "B"}});
  // A second owner of the first virtual region. If the add replaced the object instead of writing
  // to it, this pointer would still show a nil id below.
  std::shared_ptr<VirtualRegion> held = b.UpstreamRegions[0]->VirtualRegions[0];
  ASSERT_FALSE(store_->AddBackend(ctx_, b));
  EXPECT_FALSE(b.ID.IsNil());
  EXPECT_EQ(b.State, "embryonic");
  EXPECT_NE(b.CreatedAt, Time{});
  for (const auto& ur : b.UpstreamRegions) {
    EXPECT_FALSE(ur->ID.IsNil());
    EXPECT_EQ(ur->BackendID, b.ID);
    const VirtualRegion& vr = *ur->VirtualRegions[0];
    EXPECT_FALSE(vr.ID.IsNil());
    EXPECT_EQ(vr.State, "embryonic");
    EXPECT_EQ(vr.UpstreamRegions[0]->ID, ur->ID);  // its own entry learnt the id
  }
  EXPECT_FALSE(held->ID.IsNil());  // the caller's objects, not copies, were filled in

  auto read = store_->Backend(ctx_, b.ID);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->Name, "mine");
  EXPECT_EQ(read->CreatedAt, b.CreatedAt);
  EXPECT_EQ(read->RegionsMap(), (std::map<std::string, std::string>{{"zone-a", "A"}, {"zone-b", "B"}}));
  // One link row for each pair of upstream and virtual region: zone-a with A and zone-b with B.
  // The join leaves out the system regions' links.
  EXPECT_EQ(Count("SELECT count(*) FROM region_links rl JOIN upstream_regions ur ON ur.id = rl.upstream_region_id "
                  "WHERE ur.backend_id = '" +
                  b.ID.String() + "'"),
            2);
  // The first backend provides the default region: its first upstream region's.
  EXPECT_EQ(Text("SELECT name FROM virtual_regions WHERE is_default"), "A");
  EXPECT_TRUE(b.UpstreamRegions[0]->VirtualRegions[0]->Default);

  // A later backend must not take the default over while one is set.
  AddBackend("second", "http://127.0.0.1:9001", {{"z", "Z"}});
  EXPECT_EQ(Text("SELECT name FROM virtual_regions WHERE is_default"), "A");
}

// Separates what the store refuses with its own errors from what the tables' unique constraints
// refuse. Names in use, the system's included, get a named error; names left behind by a retired
// backend surface as a duplicate key.
TEST_F(BackendStoreTest, AddRefusesTakenNamesAndEndpoints) {
  conf::Backend first = AddBackend("first", kUserEndpoint, {{"a", "A"}});
  conf::Backend retired = AddBackend("old", "http://127.0.0.1:9002", {{"o", "O"}});
  // Retiring leaves the rows in place, so old and O stay taken, while the endpoint on port 9002 is
  // free for the last case.
  ASSERT_FALSE(store_->RetireBackend(ctx_, retired.ID));
  struct Case {
    const char* name;
    const char* endpoint;
    std::map<std::string, std::string> regions;
    const Error* want;   // null: accepted
    bool duplicate_key;  // the database's unique violation
  } cases[] = {
      {"first", "http://127.0.0.1:9100", {{"x", "X1"}}, &ErrBackendNameInUse, false},
      {"#WBC", "http://127.0.0.1:9101", {{"x", "X2"}}, &ErrBackendNameInUse, false},
      {"other", kUserEndpoint, {{"x", "X3"}}, &ErrBackendEndpointInUse, false},
      {"other", "http://127.0.0.1:9103", {{"x", "A"}}, &ErrBackendVirtualRegionNameInUse, false},
      {"other", "http://127.0.0.1:9104", {{"x", "#RC"}}, &ErrBackendVirtualRegionNameInUse, false},
      // A retired backend's name and region names stay in the tables.
      {"old", "http://127.0.0.1:9105", {{"x", "X5"}}, nullptr, true},
      {"other", "http://127.0.0.1:9106", {{"x", "O"}}, nullptr, true},
      // Its endpoint is free again.
      {"reuse", "http://127.0.0.1:9002", {{"x", "X7"}}, nullptr, false},
  };
  // The cases share one database and run in order. Region names are new except where the clash is
  // the point, so a case fails for its own rule alone. The name other can come back repeatedly
  // because those adds are all refused.
  for (const Case& c : cases) {
    Backend b = NewBackend(c.name, c.endpoint, "awsV4", c.regions);
    Error err = store_->AddBackend(ctx_, b);
    if (c.want) {
      EXPECT_TRUE(errors::Is(err, *c.want)) << c.name << ": " << err.Message();
    } else if (c.duplicate_key) {
      EXPECT_TRUE(pdb::IsErrDuplicateKey(err)) << c.name << ": " << err.Message();
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      continue;
    }
    // This matters for a second attempt: a record that kept an id would be refused as already
    // saved.
    EXPECT_TRUE(b.ID.IsNil()) << c.name << ": a failed add leaves the record as it was";
    EXPECT_EQ(b.State, "");
  }
  Backend rc = NewBackend("rc", "http://127.0.0.1:9200", "awsV4", {{"x", "#RC"}});
  EXPECT_EQ(store_->AddBackend(ctx_, rc).Message(),
            "virtual region #RC invalid: virtual region name already in use by another backend");
  EXPECT_EQ(Count("SELECT count(*) FROM backends"), 4);  // the system one, first, old and reuse
}

TEST_F(BackendStoreTest, AddChecksTheRecordFirst) {
  struct Case {
    const char* label;
    std::function<void(Backend&)> change;
    const Error* want;
    // An error that must not be found in the result, null for none. It tells the backend's
    // already-saved errors from the similarly named ones of a region.
    const Error* not_want;
    const char* message;
  };
  std::vector<Case> cases = {
      {"blank name", [](Backend& b) { b.Name = " "; }, &ErrBackendNameInvalid, nullptr,
       "backend is not valid: backend name is not valid"},
      {"bad endpoint", [](Backend& b) { b.Endpoint = "ftp://x/y"; }, &provider::ErrInvalidEndpoint, nullptr, nullptr},
      {"composite region",
       [](Backend& b) {
         // Copies the region so that the edits do not touch the simple one. The new name avoids a
         // clash with A, and the second upstream region makes the copy composite: it spans a and
         // elsewhere.
         auto composite = std::make_shared<VirtualRegion>(*b.UpstreamRegions[0]->VirtualRegions[0]);
         composite->Name = "C";
         composite->ParityShards = 1;
         composite->UpstreamRegions.push_back(std::make_shared<UpstreamRegion>());
         composite->UpstreamRegions.back()->Name = "elsewhere";
         b.UpstreamRegions[0]->VirtualRegions.push_back(composite);
       },
       &ErrUpstreamRegionInvalid, nullptr,
       "upstream region a has one or more composite virtual regions: upstream region is not valid"},
      {"saved backend", [](Backend& b) { b.ID = UUID::NewRandom(); }, &ErrBackendAlreadySaved, nullptr,
       "backend b invalid: backend already saved"},
      {"saved upstream region", [](Backend& b) { b.UpstreamRegions[0]->ID = UUID::NewRandom(); },
       &ErrBackendUpstreamRegionAlreadySaved, &ErrUpstreamRegionAlreadySaved, nullptr},
      {"saved virtual region", [](Backend& b) { b.UpstreamRegions[0]->VirtualRegions[0]->ID = UUID::NewRandom(); },
       &ErrBackendVirtualRegionAlreadySaved, &ErrVirtualRegionAlreadySaved, nullptr},
  };
  for (const Case& c : cases) {
    Backend b = NewBackend("b", kUserEndpoint, "awsV4", {{"a", "A"}});
    c.change(b);
    Error err = store_->AddBackend(ctx_, b);
    EXPECT_TRUE(errors::Is(err, *c.want)) << c.label << ": " << err.Message();
    if (c.not_want) {
      EXPECT_FALSE(errors::Is(err, *c.not_want)) << c.label;
    }
    if (c.message) {
      EXPECT_EQ(err.Message(), c.message) << c.label;
    }
  }
  EXPECT_EQ(Count("SELECT count(*) FROM backends"), 1);
}

TEST_F(BackendStoreTest, ActivateMovesTheBackendAndItsRegions) {
  conf::Backend b = AddBackend("mine", kUserEndpoint, {{"a", "A"}, {"b", "B"}}, false);
  EXPECT_EQ(b.State, "embryonic");
  ASSERT_FALSE(store_->ActivateBackend(ctx_, "mine"));
  // Restricted regions are filtered out, so the count is A and B: 2.
  EXPECT_EQ(Count("SELECT count(*) FROM virtual_regions WHERE state = 'active' AND NOT restricted"), 2);
  EXPECT_EQ(store_->ActivateBackend(ctx_, "mine").Message(),
            "backend mine cannot be activated from the active state: backend state transition is not valid");
  EXPECT_EQ(store_->ActivateBackend(ctx_, "nobody"), ErrBackendNotFound);
}

TEST_F(BackendStoreTest, ActivationProvidesAMissingDefaultRegion) {
  // No regions are given, but the endpoint belongs to a catalogued network, so the record gets
  // that network's regions under their own names.
  conf::Backend b = AddBackend("aws", "https://s3.amazonaws.com", {}, false);
  // Clears the default that the add had set; otherwise activation would find one and have nothing
  // to choose.
  Exec("UPDATE virtual_regions SET is_default = false");
  ASSERT_FALSE(store_->ActivateBackend(ctx_, "aws"));
  EXPECT_EQ(Text("SELECT name FROM virtual_regions WHERE is_default"), "us-east-1");
}

TEST_F(BackendStoreTest, RetireNeedsRetiredBucketsAndNoCompositeRegion) {
  conf::Backend b = AddBackend("mine", kUserEndpoint, {{"a", "A"}});
  auto vb = store_->AddVirtualBucket(ctx_, "photos", "A");
  ASSERT_TRUE(vb) << vb.error().Message();
  ASSERT_FALSE(store_->ActivateVirtualBucket(ctx_, "photos"));
  Error err = store_->RetireBackend(ctx_, b.ID);
  EXPECT_EQ(err, ErrVirtualRegionInUse);
  EXPECT_EQ(err.Message(), "virtual region in use by one or more buckets");
  // Returns a Result, so true means success here, unlike the calls around it that return an Error.
  ASSERT_TRUE(store_->RetireVirtualBucket(ctx_, "photos"));
  // A is the default region, yet it may go because no other added backend is active.
  ASSERT_FALSE(store_->RetireBackend(ctx_, b.ID));
  EXPECT_EQ(store_->BackendByName(ctx_, "mine")->State, "retired");
  EXPECT_EQ(Text("SELECT state FROM virtual_regions WHERE name = 'A'"), "retired");
  EXPECT_EQ(store_->RetireBackend(ctx_, b.ID).Message(),
            "backend mine cannot be retired from the retired state: backend state transition is not valid");
  EXPECT_EQ(store_->RetireBackend(ctx_, UUID::NewRandom()), ErrBackendNotFound);

  conf::Backend c1 = AddBackend("c1", "http://127.0.0.1:9001", {{"x", "X"}});
  conf::Backend c2 = AddBackend("c2", "http://127.0.0.1:9002", {{"y", "Y"}});
  auto composite =
      NewVirtualRegion("XY", 1, false, "", {c1.UpstreamRegions[0]->ID.String(), c2.UpstreamRegions[0]->ID.String()});
  ASSERT_TRUE(composite);
  Error added = store_->AddVirtualRegion(ctx_, *composite);
  ASSERT_FALSE(added) << added.Message();
  // XY still needs x from c1, so c1 cannot go even though no bucket is placed there.
  EXPECT_EQ(store_->RetireBackend(ctx_, c1.ID), ErrCompositeVirtualRegionFound);
}

// The order of the three retirements is the point. The backend first holds the default region A,
// so it is refused while second is active. The backend second holds no default and can go, after
// which first is the last one and its default may go with it.
TEST_F(BackendStoreTest, TheDefaultRegionGoesOnlyWithTheLastActiveBackend) {
  conf::Backend first = AddBackend("first", kUserEndpoint, {{"a", "A"}});
  conf::Backend second = AddBackend("second", "http://127.0.0.1:9001", {{"b", "B"}});
  EXPECT_EQ(store_->RetireBackend(ctx_, first.ID), ErrVirtualRegionIsDefault);
  ASSERT_FALSE(store_->RetireBackend(ctx_, second.ID));
  ASSERT_FALSE(store_->RetireBackend(ctx_, first.ID));
}

// Walks through the conditions for removal in turn: the backend must be retired, and then its
// regions must hold no bucket, not even a retired one.
TEST_F(BackendStoreTest, RemoveOnlyARetiredBackendWithoutBuckets) {
  conf::Backend b = AddBackend("mine", kUserEndpoint, {{"a", "A"}, {"b", "B"}});
  EXPECT_EQ(store_->RemoveBackend(ctx_, b.ID).Message(),
            "backend mine cannot transition from active to deleted: backend state transition is not valid");
  EXPECT_EQ(store_->RemoveBackend(ctx_, *UUID::Parse(kSystemBackendID)), ErrBackendNotFound);

  auto vb = store_->AddVirtualBucket(ctx_, "photos", "B");
  ASSERT_TRUE(vb);
  ASSERT_TRUE(store_->RetireVirtualBucket(ctx_, "photos"));
  ASSERT_FALSE(store_->RetireBackend(ctx_, b.ID));
  EXPECT_EQ(store_->RemoveBackend(ctx_, b.ID), ErrVirtualRegionInUse);  // a retired upstream bucket is still there
  // Once the bucket is gone nothing holds region B, and the removal refused above goes through.
  ASSERT_FALSE(store_->RemoveVirtualBucket(ctx_, vb->ID));
  ASSERT_FALSE(store_->RemoveBackend(ctx_, b.ID));
  // Back to the seeded rows: removing a backend also deletes its regions and their links.
  EXPECT_EQ(Count("SELECT count(*) FROM backends"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM upstream_regions"), 2);  // the system ones
  EXPECT_EQ(Count("SELECT count(*) FROM virtual_regions"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM region_links"), 2);
  EXPECT_EQ(store_->Backend(ctx_, b.ID).error(), ErrBackendNotFound);
}

TEST_F(BackendStoreTest, ReadsMatchStatesLiterallyAndHideTheSystemBackend) {
  AddBackend("active", kUserEndpoint, {{"a", "A"}});
  AddBackend("new", "http://127.0.0.1:9001", {{"b", "B"}}, false);
  auto names = [&](const States& states) {
    std::set<std::string> out;
    auto backends = store_->Backends(ctx_, states);
    for (const auto& b : backends.value()) out.insert(b->Name);
    return out;
  };
  EXPECT_EQ(names({}), std::set<std::string>{});
  // The star is compared as a plain state name here, unlike in VirtualRegionByID, which takes it
  // as any state.
  EXPECT_EQ(names({"*"}), std::set<std::string>{});
  EXPECT_EQ(names({"active"}), std::set<std::string>{"active"});
  EXPECT_EQ(names({"active", "embryonic"}), (std::set<std::string>{"active", "new"}));

  auto system = store_->Backend(ctx_, *UUID::Parse(kSystemBackendID));
  ASSERT_TRUE(system) << system.error().Message();
  EXPECT_EQ(system->Name, "#WBC");
  EXPECT_TRUE(system->Restricted);
  EXPECT_EQ(system->UpstreamRegions.size(), 2u);
  EXPECT_EQ(store_->BackendByName(ctx_, "#WBC").error(), ErrBackendNotFound);
  auto mine = store_->BackendByName(ctx_, "active");
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->UpstreamRegions.size(), 1u);
  ASSERT_EQ(mine->UpstreamRegions[0]->VirtualRegions.size(), 1u);
  EXPECT_EQ(mine->UpstreamRegions[0]->VirtualRegions[0]->Name, "A");
}

}  // namespace
}  // namespace vorerero::conf
