/*
 * Runs the bucket operations of the store against a database and checks both the returned values
 * and the rows left behind. The tests create buckets in regions A and B, take them through
 * activation, retirement and removal, and read them back through the store or with plain SQL
 * counts. The SQL helpers also plant objects and segments, which the store then has to respect.
 * Error converts to true when it holds an error, so ASSERT_FALSE on a call that returns one means
 * that it succeeded. Steps within a test build on each other and cannot be reordered freely.
 */
#include "pkg/conf/store_test_fixture.h"

namespace vorerero::conf {
namespace {

// Adds one backend to the base fixture, giving each test the virtual regions A and B to place
// buckets in.
class VirtualBucketStoreTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal failure or a skip in the base SetUp only returns from that function, so it has to be
    // tested here before the store is used.
    if (HasFatalFailure() || IsSkipped()) return;
    mine_ = AddBackend("mine", kUserEndpoint, {{"a", "A"}, {"b", "B"}});
  }
  // Looks among live buckets unless told otherwise. A retired bucket is found only when the caller
  // passes that state.
  Result<conf::VirtualBucket> Read(const std::string& name, const States& states = {"embryonic", "active"}) {
    return store_->VirtualBucket(ctx_, name, states);
  }
  conf::Backend mine_;
};

TEST_F(VirtualBucketStoreTest, AddGivesUpstreamBucketsInTheRegionAndBothCacheRegions) {
  auto vb = store_->AddVirtualBucket(ctx_, "photos", "A");
  ASSERT_TRUE(vb) << vb.error().Message();
  EXPECT_EQ(vb->State, "embryonic");
  EXPECT_EQ(vb->Versioning, "Disabled");
  EXPECT_FALSE(vb->Caching);
  EXPECT_FALSE(vb->EncryptionEnabled);
  // One upstream bucket for the single upstream region of A, plus one for each of the two cache
  // regions.
  ASSERT_EQ(vb->UpstreamBuckets.size(), 3u);
  std::set<std::string> regions, names;
  for (const auto& ub : vb->UpstreamBuckets) {
    regions.insert(ub->VirtualRegion->Name);
    names.insert(ub->Name);
    EXPECT_EQ(ub->State, "active");
    EXPECT_EQ(ub->VirtualBucketID, vb->ID);
    EXPECT_TRUE(ub->Name.starts_with("photos-")) << ub->Name;
    // The creation time is set by the database, so a value here shows that it was copied back into
    // the returned bucket.
    EXPECT_NE(ub->CreatedAt, Time{});
  }
  EXPECT_EQ(regions, (std::set<std::string>{"A", "#RC", "#WBC"}));
  EXPECT_EQ(names.size(), 3u);  // each drawn afresh

  auto read = Read("photos");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->ID, vb->ID);
  EXPECT_EQ(read->CreatedAt, vb->CreatedAt);
  ASSERT_EQ(read->UpstreamBuckets.size(), 3u);
  // Reading by name has to bring the relations along, down to the backend of each region, and the
  // pointers must agree with the stored ids.
  for (const auto& ub : read->UpstreamBuckets) {
    ASSERT_TRUE(ub->VirtualRegion);
    ASSERT_TRUE(ub->UpstreamRegion);
    EXPECT_EQ(ub->UpstreamRegion->ID, ub->UpstreamRegionID);
    ASSERT_EQ(ub->VirtualRegion->UpstreamRegions.size(), 1u);
    EXPECT_TRUE(ub->VirtualRegion->UpstreamRegions[0]->Backend);
  }
  // What was stored and loaded again must still pass the same validation as the draft did.
  EXPECT_FALSE(read->Validate()) << read->Validate().Message();
  EXPECT_EQ(read->VirtualRegion->Name, "A");
  // The region's own list holds just the bucket placed in it, not the two in the cache regions.
  EXPECT_EQ(read->VirtualRegion->UpstreamBuckets.size(), 1u);
  EXPECT_EQ(read->Backend()->Name, "mine");
  // The name looked up by region and upstream region must be the one that the list by region
  // gives.
  EXPECT_EQ(read->UpstreamName(*read->VirtualRegion, *read->VirtualRegion->UpstreamRegions[0]).value(),
            read->UpstreamBucketsByRegion(*read->VirtualRegion).value()[0]->Name);
}

TEST_F(VirtualBucketStoreTest, AddRefusals) {
  AddBackend("old", "http://127.0.0.1:9002", {{"o", "O"}});
  // With its backend retired, region O no longer passes the filter of AddVirtualBucket, which
  // makes it one of the refused regions below.
  ASSERT_FALSE(store_->RetireBackend(ctx_, store_->BackendByName(ctx_, "old")->ID));
  ASSERT_TRUE(store_->AddVirtualBucket(ctx_, "taken", "A"));
  // A null message means that only the kind of error is compared, which is enough for the regions
  // refused in the same way.
  struct Case {
    const char* bucket;
    const char* region;
    const Error* want;
    const char* message;
  } cases[] = {
      {"taken", "B", &ErrVirtualBucketNameInUse, "virtual bucket name already in use by another virtual bucket"},
      {"new", "nowhere", &ErrVirtualRegionNotFound,
       "virtual region nowhere referenced by bucket new invalid: virtual region not found"},
      // Regions that cannot take buckets are refused the same way.
      {"new", "O", &ErrVirtualRegionNotFound, nullptr},
      {"new", "#WBC", &ErrVirtualRegionNotFound, nullptr},
      {"new", "#RC", &ErrVirtualRegionNotFound, nullptr},
      {"  ", "A", &ErrVirtualBucketNameInvalid, "virtual bucket is not valid: virtual bucket name is not valid"},
  };
  for (const Case& c : cases) {
    auto vb = store_->AddVirtualBucket(ctx_, c.bucket, c.region);
    ASSERT_FALSE(vb) << c.bucket << " in " << c.region;
    // Compared with Is and not with equality, because some refusals wrap the error in a longer
    // message.
    EXPECT_TRUE(errors::Is(vb.error(), *c.want)) << vb.error().Message();
    if (c.message) {
      EXPECT_EQ(vb.error().Message(), c.message);
    }
  }
  // Only "taken" and its three upstream buckets exist, so none of the refused calls left a row.
  EXPECT_EQ(Count("SELECT count(*) FROM virtual_buckets"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM upstream_buckets"), 3);
  // A retired bucket's name is free again.
  ASSERT_TRUE(store_->RetireVirtualBucket(ctx_, "taken"));
  EXPECT_TRUE(store_->AddVirtualBucket(ctx_, "taken", "B"));
}

// Follows one bucket from embryonic to removed and tries the forbidden step at each stage.
TEST_F(VirtualBucketStoreTest, LifeCycle) {
  auto vb = store_->AddVirtualBucket(ctx_, "photos", "A");
  ASSERT_TRUE(vb);
  ASSERT_FALSE(store_->ActivateVirtualBucket(ctx_, "photos"));
  // The second activation finds no embryonic bucket of this name any more.
  EXPECT_EQ(store_->ActivateVirtualBucket(ctx_, "photos"), ErrVirtualBucketNotFound);
  EXPECT_EQ(store_->RemoveVirtualBucket(ctx_, vb->ID).Message(),
            "virtual bucket photos cannot be deleted when in the active state: virtual bucket state transition is not "
            "valid");
  // The object is planted with SQL. One row is enough to block retirement, whatever its size, here
  // 0.
  UUID object = UUID::NewRandom();
  Exec(
      "INSERT INTO objects (id, virtual_bucket_id, key, mod_time, version_id, latest, delete_marker, size, etag, "
      "storage_class, owner_id) VALUES ('" +
      object.String() + "', '" + vb->ID.String() + "', 'k', 0, 'v', true, false, 0, '', 'STANDARD', '')");
  EXPECT_EQ(store_->RetireVirtualBucket(ctx_, "photos").error(), ErrVirtualBucketNotEmpty);
  Exec("DELETE FROM objects");
  auto retired = store_->RetireVirtualBucket(ctx_, "photos");
  ASSERT_TRUE(retired) << retired.error().Message();
  EXPECT_EQ(retired->State, "retired");
  // The name is gone for readers of live buckets, while the row itself stays and can be read by
  // asking for retired ones.
  EXPECT_EQ(Read("photos").error(), ErrVirtualBucketNotFound);
  EXPECT_EQ(Read("photos", {"retired"})->ID, vb->ID);
  EXPECT_EQ(store_->RetireVirtualBucket(ctx_, "photos").error(), ErrVirtualBucketNotFound);

  // With the objects gone and the bucket retired, a single segment must still hold back the
  // removal.
  Exec("INSERT INTO segments (id, virtual_bucket_id, size, tombstone) VALUES ('" + UUID::NewRandom().String() + "', '" +
       vb->ID.String() + "', 1, false)");
  EXPECT_EQ(store_->RemoveVirtualBucket(ctx_, vb->ID), ErrVirtualBucketNotEmpty);
  Exec("DELETE FROM segments");
  ASSERT_FALSE(store_->RemoveVirtualBucket(ctx_, vb->ID));
  // The upstream buckets go together with their virtual bucket, including those in the cache
  // regions.
  EXPECT_EQ(Count("SELECT count(*) FROM upstream_buckets"), 0);
  EXPECT_EQ(store_->RemoveVirtualBucket(ctx_, vb->ID), ErrVirtualBucketNotFound);
}

TEST_F(VirtualBucketStoreTest, SwitchesOfVersioningAndCaching) {
  ASSERT_TRUE(store_->AddVirtualBucket(ctx_, "photos", "A"));
  // The cases run in order on one bucket, each starting from the state the one before left; after
  // is the value expected in the store even when the call is refused. "Disabled" succeeds in the
  // first case and fails in the fourth, because "Enabled" came in between.
  struct Case {
    const char* value;
    const Error* want;
    const char* after;
  } cases[] = {
      {"Disabled", nullptr, "Disabled"},   {"enabled", &ErrVirtualBucketVersioningInvalid, "Disabled"},
      {"Enabled", nullptr, "Enabled"},     {"Disabled", &ErrVirtualBucketVersioningTransitionInvalid, "Enabled"},
      {"Suspended", nullptr, "Suspended"}, {"Enabled", nullptr, "Enabled"},
  };
  for (const Case& c : cases) {
    Error err = store_->SetVirtualBucketVersioning(ctx_, "photos", c.value);
    if (c.want) {
      EXPECT_EQ(err, *c.want) << c.value;
    } else {
      EXPECT_FALSE(err) << c.value << ": " << err.Message();
    }
    EXPECT_EQ(Read("photos")->Versioning, c.after);
  }
  ASSERT_FALSE(store_->SetVirtualBucketCaching(ctx_, "photos", true));
  EXPECT_TRUE(Read("photos")->Caching);
  EXPECT_EQ(store_->SetVirtualBucketCaching(ctx_, "nobody", true), ErrVirtualBucketNotFound);
  EXPECT_EQ(store_->SetVirtualBucketVersioning(ctx_, "nobody", "Enabled"), ErrVirtualBucketNotFound);
}

TEST_F(VirtualBucketStoreTest, EncryptionOpensAndClosesKeyPeriods) {
  ASSERT_TRUE(store_->AddVirtualBucket(ctx_, "photos", "A"));
  // No KMS provider exists yet, so there is no default one to take a key from.
  EXPECT_EQ(store_->SetVirtualBucketEncryption(ctx_, "photos", true).Message(),
            "virtual bucket encryption cannot be enabled: default kms provider not found");
  KMSProvider p{.Name = "own", .ProviderType = "vorerero"};
  // The first provider becomes the default with an active key, and the call fills in
  // p.ActiveKeyID, which is compared further down.
  ASSERT_FALSE(store_->AddKMSProvider(ctx_, p, "master-1"));

  ASSERT_FALSE(store_->SetVirtualBucketEncryption(ctx_, "photos", true));
  // Enabling again is accepted but must not open another period, hence the count of 1.
  ASSERT_FALSE(store_->SetVirtualBucketEncryption(ctx_, "photos", true));
  EXPECT_EQ(Count("SELECT count(*) FROM virtual_bucket_used_keys"), 1);
  ASSERT_FALSE(store_->SetVirtualBucketEncryption(ctx_, "photos", false));
  ASSERT_FALSE(store_->SetVirtualBucketEncryption(ctx_, "photos", true));
  // Off and on again gives a second row: the first period is closed and the new one is open.
  EXPECT_EQ(Count("SELECT count(*) FROM virtual_bucket_used_keys"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM virtual_bucket_used_keys WHERE deactivated_at IS NULL"), 1);
  auto read = Read("photos");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->EncryptionEnabled);
  ASSERT_EQ(read->UsedEncryptionKeys.size(), 1u);  // one key, used twice
  EXPECT_EQ(read->UsedEncryptionKeys[0]->ID, *p.ActiveKeyID);

  ASSERT_TRUE(store_->AddVirtualBucket(ctx_, "docs", "A"));
  ASSERT_FALSE(store_->SetVirtualBucketEncryption(ctx_, "photos", false));
  // The provider remains the default but has lost its active key, so the refusal differs from the
  // one at the start of the test.
  ASSERT_FALSE(store_->RevokeActiveKMSKey(ctx_, "own"));
  Error err = store_->SetVirtualBucketEncryption(ctx_, "docs", true);
  EXPECT_EQ(err.Message(), "virtual bucket encryption cannot be enabled: default KMS provider has no active key");
  EXPECT_TRUE(errors::Is(err, ErrDefaultKMSProviderNoActiveKey));
  EXPECT_FALSE(Read("docs")->EncryptionEnabled);
}

TEST_F(VirtualBucketStoreTest, ListsAndCount) {
  ASSERT_TRUE(store_->AddVirtualBucket(ctx_, "one", "A"));
  ASSERT_TRUE(store_->AddVirtualBucket(ctx_, "two", "B"));
  ASSERT_TRUE(store_->AddVirtualBucket(ctx_, "three", "B"));
  ASSERT_FALSE(store_->ActivateVirtualBucket(ctx_, "one"));
  ASSERT_FALSE(store_->ActivateVirtualBucket(ctx_, "two"));
  ASSERT_TRUE(store_->RetireVirtualBucket(ctx_, "two"));
  // At this point "one" is active, "two" retired and "three" embryonic. An empty list counts only
  // the active one, "*" all three, and the explicit pair the other two.
  EXPECT_EQ(store_->VirtualBucketCount(ctx_, {}), 1);
  EXPECT_EQ(store_->VirtualBucketCount(ctx_, {"*"}), 3);
  EXPECT_EQ(store_->VirtualBucketCount(ctx_, {"embryonic", "retired"}), 2);
  EXPECT_EQ(store_->VirtualBucketCount(ctx_, {"deleted"}).error(), ErrVirtualBucketStateInvalid);

  // Collects names into a set, so the tests do not depend on the order in which the store lists
  // buckets.
  auto names = [&](const States& states) {
    std::set<std::string> out;
    auto list = store_->VirtualBuckets(ctx_, states);
    EXPECT_TRUE(list);
    if (list) {
      for (const auto& vb : *list) out.insert(vb->Name);
    }
    return out;
  };
  EXPECT_EQ(names({"active", "embryonic"}), (std::set<std::string>{"one", "three"}));
  EXPECT_EQ(names({"*"}), std::set<std::string>{});  // matched literally
  EXPECT_EQ(names({}), std::set<std::string>{});
  auto one = store_->VirtualBucketByID(ctx_, Read("one")->ID, {"active"});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Name, "one");
  // The id exists, but the state has to match as well.
  EXPECT_EQ(store_->VirtualBucketByID(ctx_, one->ID, {"retired"}).error(), ErrVirtualBucketNotFound);
}

TEST_F(VirtualBucketStoreTest, UpstreamBucketsAndMovingToAnotherRegion) {
  conf::Backend other = AddBackend("other", "http://127.0.0.1:9001", {{"x", "X"}, {"y", "Y"}});
  // Cutting this name to 32 bytes would leave a dot at the end. The dot is dropped, so generated
  // names go on from the 31 letters straight to the hyphen.
  auto vb = store_->AddVirtualBucket(ctx_, std::string(31, 'p') + ".tail-of-a-long-name", "A");
  ASSERT_TRUE(vb) << vb.error().Message();
  ASSERT_FALSE(store_->ActivateVirtualBucket(ctx_, vb->Name));
  for (const auto& ub : vb->UpstreamBuckets) {
    EXPECT_TRUE(ub->Name.starts_with(std::string(31, 'p') + "-")) << ub->Name;  // no ".-"
  }

  auto x = store_->VirtualRegionByName(ctx_, "X", {}).value();
  auto y = store_->VirtualRegionByName(ctx_, "Y", {}).value();
  // The target region joins the upstream regions of X and Y, so a bucket can move there only when
  // it has two active upstream buckets in it.
  auto rep =
      NewVirtualRegion("XY", 1, false, "", {x.UpstreamRegions[0]->ID.String(), y.UpstreamRegions[0]->ID.String()});
  ASSERT_TRUE(rep);
  ASSERT_FALSE(store_->AddVirtualRegion(ctx_, *rep));
  auto target = store_->VirtualRegionByName(ctx_, "XY", {}).value();

  // Builds an unsaved upstream bucket for the i-th upstream region of the target. The id stays
  // unset, as a set one marks it as already saved, and the name given here is replaced by a
  // generated one.
  auto element = [&](size_t i) {
    UpstreamBucket ub;
    ub.Name = "ignored";
    ub.VirtualBucketID = vb->ID;
    ub.VirtualRegionID = target.ID;
    ub.VirtualRegion = std::make_shared<VirtualRegion>(target);
    ub.UpstreamRegionID = target.UpstreamRegions[i]->ID;
    ub.UpstreamRegion = target.UpstreamRegions[i];
    return ub;
  };
  EXPECT_EQ(store_->AddUpstreamBuckets(ctx_, {}).Message(), "empty upstream buckets slice provided");
  UpstreamBucket saved = element(1);
  saved.ID = UUID::NewRandom();
  // The first element is valid and must still not be stored. The count of 3 below confirms that a
  // batch is added whole or not at all.
  EXPECT_EQ(store_->AddUpstreamBuckets(ctx_, {element(0), saved}), ErrUpstreamBucketAlreadySaved);
  UpstreamBucket unknown = element(0);
  unknown.VirtualBucketID = UUID::NewRandom();
  EXPECT_EQ(store_->AddUpstreamBuckets(ctx_, {unknown}), ErrVirtualBucketNotFound);
  UpstreamBucket unattached = element(1);
  unattached.UpstreamRegion.reset();
  EXPECT_TRUE(
      errors::Is(store_->AddUpstreamBuckets(ctx_, {element(0), unattached}), ErrUpstreamBucketNoUpstreamRegion));
  EXPECT_EQ(Count("SELECT count(*) FROM upstream_buckets"), 3);

  ASSERT_FALSE(store_->AddUpstreamBuckets(ctx_, {element(0)}));
  // The first 32 characters are the 31 letters and the hyphen, which shows that the name "ignored"
  // was not used.
  EXPECT_EQ(Text("SELECT name FROM upstream_buckets WHERE state = 'embryonic'").substr(0, 32),
            std::string(31, 'p') + "-");
  // One of two upstream regions holds an active bucket: the move is refused.
  ASSERT_FALSE(store_->ActivateUpstreamBuckets(ctx_, vb->ID, target.ID));
  EXPECT_EQ(store_->SetVirtualRegion(ctx_, *vb, target), ErrUpstreamBucketMissing);
  // The refused move must leave the region as it was, although the store updates the row before it
  // checks.
  EXPECT_EQ(Read(vb->Name)->VirtualRegionID, vb->VirtualRegionID);

  ASSERT_FALSE(store_->AddUpstreamBuckets(ctx_, {element(1)}));
  ASSERT_FALSE(store_->ActivateUpstreamBuckets(ctx_, vb->ID, target.ID));
  ASSERT_FALSE(store_->SetVirtualRegion(ctx_, *vb, target));
  EXPECT_EQ(Read(vb->Name)->VirtualRegionID, target.ID);

  // Buckets of the home region go only with the bucket; those of the old
  // region may go now.
  EXPECT_EQ(store_->RetireUpstreamBuckets(ctx_, vb->ID, target.ID), ErrUpstreamBucketInUse);
  // The old region's bucket is still active, and removal requires it to be retired first.
  EXPECT_EQ(store_->RemoveUpstreamBuckets(ctx_, vb->ID, vb->VirtualRegionID).Message(),
            "upstream bucket cannot be deleted when in the active state: upstream bucket state transition invalid");
  ASSERT_FALSE(store_->RetireUpstreamBuckets(ctx_, vb->ID, vb->VirtualRegionID));
  ASSERT_FALSE(store_->RemoveUpstreamBuckets(ctx_, vb->ID, vb->VirtualRegionID));
  EXPECT_EQ(store_->RemoveUpstreamBuckets(ctx_, vb->ID, vb->VirtualRegionID), ErrUpstreamBucketMissing);
  EXPECT_EQ(store_->RetireUpstreamBuckets(ctx_, UUID::NewRandom(), target.ID), ErrVirtualBucketNotFound);
  // Three at the start, two added for the target and one removed from the old region make four:
  // two in the target and one in each cache region.
  EXPECT_EQ(Count("SELECT count(*) FROM upstream_buckets"), 4);
}

}  // namespace
}  // namespace vorerero::conf
