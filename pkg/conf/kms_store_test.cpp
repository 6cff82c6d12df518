/*
 * Runs the KMS provider operations of the store against a database and then checks both what the
 * store reads back and what the tables hold. Providers are added through a helper, and the first
 * one added in a test becomes the default, which several tests rely on. Buckets with encryption on
 * are made after that, since they need the default provider's key. Direct SQL counts show what the
 * store's own reads don't, such as key periods that were closed or rows that a failed change must
 * not leave.
 */
#include "pkg/conf/store_test_fixture.h"

namespace vorerero::conf {
namespace {

class KMSStoreTest : public testing::StoreTest {
 protected:
  // Returns the provider with the ID, Default and ActiveKeyID that the store filled in, so a test
  // can still name the first key after a rotation. EXPECT is used since ASSERT can't be in a
  // function that returns a value.
  KMSProvider Add(const std::string& name, const std::string& master = "master") {
    KMSProvider p{.Name = name, .ProviderType = "vorerero"};
    Error err = store_->AddKMSProvider(ctx_, p, master);
    EXPECT_FALSE(err) << err.Message();
    return p;
  }
  // Two buckets with encryption on, on the default provider's key.
  void EncryptedBuckets() {
    // A provider has to be added before this is called. A failing ASSERT here ends only this
    // helper, and the test goes on.
    AddBackend("mine", kUserEndpoint, {{"a", "A"}});
    for (const char* name : {"one", "two"}) {
      ASSERT_TRUE(store_->AddVirtualBucket(ctx_, name, "A"));
      ASSERT_FALSE(store_->SetVirtualBucketEncryption(ctx_, name, true));
    }
  }
  // Building on the current id lets a test see which one was passed in: "m0" becomes "m0+1".
  static Result<std::string> NewMaster(const KMSProvider&, const std::string& current) { return current + "+1"; }
  static Error Done(const KMSProvider&, const std::string&) { return {}; }
};

TEST_F(KMSStoreTest, AddMakesTheFirstProviderTheDefault) {
  KMSProvider first{.Name = "vault", .ProviderType = "vault"};
  first.ProviderMetadata.Vault = VaultKMS{"http://127.0.0.1:8200", "transit", "approle", "1s"};
  ASSERT_FALSE(store_->AddKMSProvider(ctx_, first, "key-1"));
  EXPECT_FALSE(first.ID.IsNil());
  EXPECT_TRUE(first.Default);
  ASSERT_TRUE(first.ActiveKeyID);
  KMSProvider second = Add("own");
  EXPECT_FALSE(second.Default);

  auto read = store_->KMSProviderByName(ctx_, "vault");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->ProviderMetadata, first.ProviderMetadata);
  ASSERT_TRUE(read->ActiveKey);
  EXPECT_EQ(read->ActiveKey->ID, *first.ActiveKeyID);
  EXPECT_EQ(read->ActiveKey->MasterKeyID, "key-1");
  EXPECT_FALSE(read->ActiveKey->RevokedAt);  // never revoked
  EXPECT_NE(read->ActiveKey->CreatedAt, Time{});
  EXPECT_EQ(store_->DefaultKMSProvider(ctx_)->Name, "vault");
  EXPECT_EQ(store_->KMSProviders(ctx_)->size(), 2u);
  // Metadata with nothing set is stored as an empty JSON object, not as null.
  EXPECT_EQ(Text("SELECT provider_metadata::text FROM kms_providers WHERE name = 'own'"), "{}");
  auto keys = store_->EncryptionKeysByKMSProvider(ctx_, "own");
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0]->KMS->Name, "own");
  // The list of keys for an unknown provider is empty, while reading the provider itself is an
  // error.
  EXPECT_TRUE(store_->EncryptionKeysByKMSProvider(ctx_, "nobody")->empty());
  EXPECT_EQ(store_->KMSProviderByName(ctx_, "nobody").error(), ErrKMSProviderNotFound);
}

TEST_F(KMSStoreTest, AddRefusals) {
  Add("own");
  struct Case {
    const char* name;
    std::string master;
    bool saved;
    const Error* want;
    const char* message;
  } cases[] = {
      {"own", "m", false, &ErrKMSProviderNameInUse,
       "failed to add KMS own: KMS provider name already in use by another KMS provider"},
      {"other", "", false, &ErrKMSProviderBlankMasterKeyID, nullptr},
      {"other", "m", true, &ErrKMSProviderAlreadySaved, "failed to add KMS other: KMS provider already saved"},
  };
  for (const Case& c : cases) {
    KMSProvider p{.Name = c.name, .ProviderType = "vorerero"};
    // A non-nil ID is enough to count as saved; no row with that ID exists.
    if (c.saved) p.ID = UUID::NewRandom();
    Error err = store_->AddKMSProvider(ctx_, p, c.master);
    EXPECT_TRUE(errors::Is(err, *c.want)) << err.Message();
    if (c.message) {
      EXPECT_EQ(err.Message(), c.message);
    }
  }
  // Still just the provider and key from the start. The blank master key is found only after the
  // provider row was inserted, so this also shows that the insert was undone.
  EXPECT_EQ(Count("SELECT count(*) FROM kms_providers"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM encryption_keys"), 1);
  Add("blank-ish", " ");  // only the empty id is blank
}

TEST_F(KMSStoreTest, RotationMovesEveryEncryptedBucketAtOneTime) {
  KMSProvider own = Add("own", "m0");
  EncryptedBuckets();
  auto key = store_->RotateKMSKey(ctx_, "own", NewMaster, Done);
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(key->MasterKeyID, "m0+1");
  // The copy was made before the rotation and so still holds the first key's id.
  std::string old = own.ActiveKeyID->String();
  // Both buckets' old periods must end exactly when the new key was created. Comparing inside the
  // database leaves out any conversion of the times.
  EXPECT_EQ(
      Count("SELECT count(*) FROM virtual_bucket_used_keys WHERE encryption_key_id = '" + old +
            "' AND deactivated_at = (SELECT created_at FROM encryption_keys WHERE id = '" + key->ID.String() + "')"),
      2);
  EXPECT_EQ(
      Count("SELECT count(*) FROM virtual_bucket_used_keys WHERE encryption_key_id = '" + key->ID.String() +
            "' AND deactivated_at IS NULL AND activated_at = (SELECT created_at FROM encryption_keys WHERE id = '" +
            key->ID.String() + "')"),
      2);
  // The old key's revocation carries that same time.
  EXPECT_EQ(Count("SELECT count(*) FROM encryption_keys WHERE id = '" + old +
                  "' AND revoked_at = (SELECT created_at FROM encryption_keys WHERE id = '" + key->ID.String() + "')"),
            1);
  EXPECT_EQ(store_->KMSProviderByName(ctx_, "own")->ActiveKeyID, key->ID);
  auto one = store_->VirtualBucket(ctx_, "one", {"embryonic"});
  ASSERT_TRUE(one);
  // The first key, whose period is closed, and the new one: both stay listed for the bucket.
  EXPECT_EQ(one->UsedEncryptionKeys.size(), 2u);
  EXPECT_EQ(store_->RotateKMSKey(ctx_, "nobody", NewMaster, Done).error(), ErrKMSProviderNotFound);
}

TEST_F(KMSStoreTest, FailingKeyFunctionsLeaveNothingBehind) {
  Add("own");
  Error refused = errors::New("key manager refused");
  // Fails before anything is written, and the error comes back as it is, without a prefix.
  auto process_fails = store_->RotateKMSKey(
      ctx_, "own", [&](const KMSProvider&, const std::string&) -> Result<std::string> { return Unexpected(refused); },
      Done);
  EXPECT_EQ(process_fails.error(), refused);
  // Fails after the new key was inserted and the old one revoked, so the two counts below prove
  // that those writes were undone.
  auto rotate_fails =
      store_->RotateKMSKey(ctx_, "own", NewMaster, [&](const KMSProvider&, const std::string&) { return refused; });
  EXPECT_EQ(rotate_fails.error().Message(), "failed to rotate key: key manager refused");
  EXPECT_TRUE(errors::Is(rotate_fails.error(), refused));
  EXPECT_EQ(Count("SELECT count(*) FROM encryption_keys"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM encryption_keys WHERE revoked_at IS NOT NULL"), 0);
}

TEST_F(KMSStoreTest, RevocationAndRotationAfterIt) {
  KMSProvider own = Add("own", "m0");
  EncryptedBuckets();
  // Refused while the default provider has encrypted buckets; once both are switched off, the same
  // call succeeds.
  EXPECT_EQ(store_->RevokeActiveKMSKey(ctx_, "own"), ErrDefaultKMSProviderKeyInUse);
  for (const char* name : {"one", "two"}) ASSERT_FALSE(store_->SetVirtualBucketEncryption(ctx_, name, false));
  ASSERT_FALSE(store_->RevokeActiveKMSKey(ctx_, "own"));
  EXPECT_FALSE(store_->KMSProviderByName(ctx_, "own")->ActiveKeyID);
  EXPECT_EQ(store_->RevokeActiveKMSKey(ctx_, "own"), ErrKMSProviderNoActiveKey);
  // Kept as text to show below that the rotation didn't write the revocation time again.
  std::string revoked_at =
      Text("SELECT revoked_at::text FROM encryption_keys WHERE id = '" + own.ActiveKeyID->String() + "'");

  // The most recently revoked key goes on; its revocation time stays.
  std::string seen;
  auto key = store_->RotateKMSKey(
      ctx_, "own",
      [&](const KMSProvider&, const std::string& current) -> Result<std::string> {
        // Records which master key id the rotation starts from when there is no active key.
        seen = current;
        return std::string("m1");
      },
      Done);
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(seen, "m0");
  EXPECT_EQ(Text("SELECT revoked_at::text FROM encryption_keys WHERE id = '" + own.ActiveKeyID->String() + "'"),
            revoked_at);
  EXPECT_EQ(store_->KMSProviderByName(ctx_, "own")->ActiveKeyID, key->ID);
}

TEST_F(KMSStoreTest, ChangeOfDefault) {
  Add("first");
  KMSProvider second = Add("second");
  // Allowed at once, because this provider isn't the default.
  ASSERT_FALSE(store_->RevokeActiveKMSKey(ctx_, "second"));
  ASSERT_FALSE(store_->SetDefaultKMSProvider(ctx_, "second"));  // no bucket encrypted: no key needed
  EXPECT_EQ(store_->DefaultKMSProvider(ctx_)->Name, "second");
  ASSERT_FALSE(store_->SetDefaultKMSProvider(ctx_, "first"));
  EncryptedBuckets();
  // With two encrypted buckets the missing key now matters, although the same change succeeded
  // above with none.
  EXPECT_EQ(store_->SetDefaultKMSProvider(ctx_, "second"), ErrKMSProviderNoActiveKey);
  EXPECT_EQ(store_->SetDefaultKMSProvider(ctx_, "nobody"), ErrKMSProviderNotFound);

  KMSProvider third = Add("third");
  ASSERT_FALSE(store_->SetDefaultKMSProvider(ctx_, "third"));
  // Two open periods on the third provider's key and two in all: both buckets moved and neither
  // kept its old period open.
  EXPECT_EQ(
      Count("SELECT count(*) FROM virtual_bucket_used_keys WHERE deactivated_at IS NULL AND encryption_key_id = '" +
            third.ActiveKeyID->String() + "'"),
      2);
  EXPECT_EQ(Count("SELECT count(*) FROM virtual_bucket_used_keys WHERE deactivated_at IS NULL"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM kms_providers WHERE is_default"), 1);
}

TEST_F(KMSStoreTest, DeletionOnlyOfProvidersNoBucketEverUsed) {
  Add("used");
  AddBackend("mine", kUserEndpoint, {{"a", "A"}});
  ASSERT_TRUE(store_->AddVirtualBucket(ctx_, "one", "A"));
  ASSERT_FALSE(store_->SetVirtualBucketEncryption(ctx_, "one", true));
  int calls = 0;
  auto count_calls = [&](const KMSProvider&, const std::vector<std::shared_ptr<EncryptionKey>>&) { ++calls; };
  // Refused here by the encrypted bucket. Once encryption is switched off, only the closed period
  // in the history still holds the provider.
  EXPECT_EQ(store_->DeleteKMSProviderByName(ctx_, "used", count_calls), ErrKMSProviderInUse);
  ASSERT_FALSE(store_->SetVirtualBucketEncryption(ctx_, "one", false));
  EXPECT_EQ(store_->DeleteKMSProviderByName(ctx_, "used", count_calls), ErrKMSProviderInUse);  // closed long ago
  EXPECT_EQ(store_->DeleteKMSProviderByName(ctx_, "nobody", count_calls), ErrKMSProviderNotFound);
  // None of the three refused deletions may reach the callback.
  EXPECT_EQ(calls, 0);

  Add("spare");
  // Gives the provider a second key, so the callback must receive the revoked key as well as the
  // active one.
  ASSERT_TRUE(store_->RotateKMSKey(ctx_, "spare", NewMaster, Done));
  size_t keys_seen = 0;
  ASSERT_FALSE(store_->DeleteKMSProviderByName(
      ctx_, "spare", [&](const KMSProvider& p, const std::vector<std::shared_ptr<EncryptionKey>>& keys) {
        EXPECT_EQ(p.Name, "spare");
        keys_seen = keys.size();
        ++calls;
      }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(keys_seen, 2u);
  // What remains belongs to "used"; both keys of "spare" went with their provider.
  EXPECT_EQ(Count("SELECT count(*) FROM kms_providers"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM encryption_keys"), 1);
}

}  // namespace
}  // namespace vorerero::conf
