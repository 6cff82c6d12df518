#include <filesystem>

#include "cmd/bridge/bridge_test_fixture.h"
#include "cmd/bridge/change_error.h"
#include "pkg/conf/errors.h"

namespace vorerero::bridge::testing {
namespace {

using ::testing::Invoke;

conf::KMSProvider provider(std::string_view type) {
  conf::KMSProvider p;
  p.ID = UUID::NewRandom();
  p.Name = "k1";
  p.ProviderType = std::string(type);
  if (type == conf::kKMSProviderTypeVault) {
    p.ProviderMetadata.Vault = conf::VaultKMS{
        .Endpoint = "http://127.0.0.1:8200", .EnginePath = "transit", .AuthType = "approle", .RetryDelay = "1s"};
  }
  return p;
}

TEST_F(BridgeTest, AddOwnProviderWhoseNameIsTakenDeletesTheUploadedKey) {
  Error inUse = errors::Errorf("KMS provider \"k1\": {}", conf::ErrKMSProviderNameInUse);
  EXPECT_CALL(*storage_, AddKMSProvider(_, _, "key1")).WillOnce(Return(inUse));
  Error err = bridge_->AddKMSProvider(ctx_, "k1", "", "-----BEGIN PRIVATE KEY-----", {}, {});
  ASSERT_NE(errors::As<bridgeConfigChangeError>(err), nullptr);
  EXPECT_TRUE(errors::Is(err, conf::ErrKMSProviderNameInUse));
  EXPECT_EQ(kms_->deletedKeys, std::vector<std::string>{"key1"});
}

TEST_F(BridgeTest, AddVaultProviderStoresItsLoginAndSetsTheGauge) {
  conf::KMSProviderMetadata md;
  md.Vault = conf::VaultKMS{.Endpoint = "http://127.0.0.1:8200", .RetryDelay = "1s"};
  EXPECT_CALL(*storage_, AddKMSProvider(_, _, "transit-key")).WillOnce(Return(Error()));
  ASSERT_FALSE(bridge_->AddKMSProvider(ctx_, "v1", "transit-key", "", md, {"role", "secret"}));
  EXPECT_EQ(secrets_["default"]->ReadKMSCreds(ctx_, "v1"), (std::vector<std::string>{"role", "secret"}));
  EXPECT_EQ(gauge_["GSE"], 1);
  EXPECT_TRUE(kms_->stored.empty());
}

TEST_F(BridgeTest, RotateUploadsOncePerRotationAndTakesItBackOnFailure) {
  conf::KMSProvider own = provider(conf::kKMSProviderTypeVorerero);
  // The store runs the first callback once per attempt: here three attempts.
  auto rotation = [&](const Error& finalErr) {
    return Invoke([own, finalErr](const Context&, const std::string&, const conf::ProcessKeyFunc& process,
                                  const conf::RotateKeyFunc& rotate) -> Result<conf::EncryptionKey> {
      std::string id;
      for (int attempt = 0; attempt < 3; ++attempt) {
        VORERERO_TRY(id, process(own, "old"));
      }
      VORERERO_RETURN_IF_ERROR(rotate(own, id));
      if (finalErr) return Unexpected(finalErr);
      return conf::EncryptionKey{.MasterKeyID = id};
    });
  };
  EXPECT_CALL(*storage_, RotateKMSKey(_, "k1", _, _))
      .WillOnce(rotation({}))
      .WillOnce(rotation(errors::New("commit failed")));
  auto key = bridge_->RotateKMSKey(ctx_, "k1", "-----BEGIN PRIVATE KEY-----");
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(key->ID, "key1");
  EXPECT_EQ(kms_->stored.size(), 1u);

  EXPECT_FALSE(bridge_->RotateKMSKey(ctx_, "k1", "-----BEGIN PRIVATE KEY-----"));
  EXPECT_EQ(kms_->stored.size(), 2u);
  EXPECT_EQ(kms_->deletedKeys, std::vector<std::string>{"key2"});
}

// A change that fails because the request went away still takes back the
// key it uploaded.
TEST_F(BridgeTest, UploadedKeysAreTakenBackWhenTheRequestIsCancelled) {
  conf::KMSProvider own = provider(conf::kKMSProviderTypeVorerero);
  const std::string pem = "-----BEGIN PRIVATE KEY-----";
  struct Case {
    std::string name;
    std::function<Error(const Context&)> change;
  };
  std::vector<Case> cases = {
      {"add provider", [&](const Context& c) { return bridge_->AddKMSProvider(c, "k1", "", pem, {}, {}); }},
      {"rotate key",
       [&](const Context& c) {
         auto key = bridge_->RotateKMSKey(c, "k1", pem);
         return key ? Error() : key.error();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kms_->stored.clear();
    kms_->deletedKeys.clear();
    auto [ctx, cancel] = Context::WithCancel(ctx_);
    // The request is cancelled while the store commits.
    ON_CALL(*storage_, AddKMSProvider(_, _, _))
        .WillByDefault(Invoke([&](const Context&, conf::KMSProvider&, const std::string&) {
          cancel();
          return errors::New("context canceled");
        }));
    ON_CALL(*storage_, RotateKMSKey(_, "k1", _, _))
        .WillByDefault(Invoke([&](const Context&, const std::string&, const conf::ProcessKeyFunc& process,
                                  const conf::RotateKeyFunc&) -> Result<conf::EncryptionKey> {
          VORERERO_TRY(std::string id, process(own, "old"));
          cancel();
          return Unexpected(errors::New("context canceled"));
        }));
    EXPECT_TRUE(c.change(ctx));
    ASSERT_EQ(kms_->stored.size(), 1u);
    EXPECT_EQ(kms_->deletedKeys, kms_->stored);
  }
}

TEST_F(BridgeTest, RotateRefusals) {
  struct Case {
    conf::KMSProvider p;
    std::string keyBytes;
    Error want;
  };
  std::vector<Case> cases = {
      {provider(conf::kKMSProviderTypeVorerero), "", conf::ErrKMSProviderMasterKeyRequired},
      {provider(conf::kKMSProviderTypeVault), "-----BEGIN", conf::ErrKMSProviderMasterKeyUploadUnsupported},
  };
  ASSERT_FALSE(secrets_["default"]->WriteKMSCreds(ctx_, "k1", {"role", "secret"}));
  for (const auto& c : cases) {
    EXPECT_CALL(*storage_, RotateKMSKey(_, "k1", _, _))
        .WillOnce(Invoke([&](const Context&, const std::string&, const conf::ProcessKeyFunc& process,
                             const conf::RotateKeyFunc&) -> Result<conf::EncryptionKey> {
          VORERERO_TRY(std::string id, process(c.p, "old"));
          return conf::EncryptionKey{.MasterKeyID = id};
        }));
    auto got = bridge_->RotateKMSKey(ctx_, "k1", c.keyBytes);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want) << got.error().Message();
  }
}

TEST_F(BridgeTest, ProvidersAndTheirKeySources) {
  EXPECT_CALL(*storage_, KMSProviders(_)).WillOnce(Return(Unexpected(conf::ErrKMSProviderNotFound)));
  auto none = bridge_->GetKMSProviders(ctx_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  EXPECT_CALL(*storage_, KMSProviderByName(_, "nope")).WillOnce(Return(Unexpected(conf::ErrKMSProviderNotFound)));
  auto unknown = bridge_->GetKMSProvider(ctx_, "nope");
  ASSERT_FALSE(unknown);
  EXPECT_NE(errors::As<bridgeConfigChangeError>(unknown.error()), nullptr);

  EXPECT_CALL(*storage_, DefaultKMSProvider(_)).WillOnce(Return(Unexpected(conf::ErrDefaultKMSProviderNotFound)));
  auto def = bridge_->DefaultKMS(ctx_);
  ASSERT_FALSE(def);
  EXPECT_EQ(def.error(), conf::ErrDefaultKMSProviderNotFound);

  conf::KMSProvider badDelay = provider(conf::kKMSProviderTypeVault);
  badDelay.ProviderMetadata.Vault->RetryDelay = "soon";
  ASSERT_FALSE(secrets_["default"]->WriteKMSCreds(ctx_, "k1", {"r", "s"}));
  EXPECT_CALL(*storage_, KMSProviderByName(_, "k1")).WillOnce(Return(badDelay));
  auto bad = bridge_->GetKMSProvider(ctx_, "k1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "time: invalid duration \"soon\"");
}

// Each key source the facade lets go of is released, so that a Vault key
// manager's login task ends with it.
TEST_F(BridgeTest, DroppedKeySourcesAreReleased) {
  conf::KMSProviderMetadata md;
  md.Vault = conf::VaultKMS{.Endpoint = "http://127.0.0.1:8200", .RetryDelay = "1s"};
  EXPECT_CALL(*storage_, AddKMSProvider(_, _, "transit-key")).WillOnce(Return(Error()));
  ASSERT_FALSE(bridge_->AddKMSProvider(ctx_, "k1", "transit-key", "", md, {"role", "secret"}));
  // The one built to add the provider is gone.
  EXPECT_EQ(*vaultSourcesAlive_, 0);

  conf::KMSProvider v = provider(conf::kKMSProviderTypeVault);
  EXPECT_CALL(*storage_, KMSProviderByName(_, "k1")).WillRepeatedly(Return(v));
  auto first = bridge_->GetKMSProvider(ctx_, "k1");
  ASSERT_TRUE(first) << first.error().Message();
  auto second = bridge_->GetKMSProvider(ctx_, "k1");
  ASSERT_TRUE(second);
  EXPECT_EQ((*first)->KeySource, (*second)->KeySource);
  first = Unexpected(errors::New("dropped"));
  second = Unexpected(errors::New("dropped"));
  EXPECT_EQ(*vaultSourcesAlive_, 1);  // cached

  EXPECT_CALL(*storage_, DeleteKMSProviderByName(_, "k1", _))
      .WillOnce(Invoke([&](const Context& c, const std::string&, const conf::DeletedKMSProviderFunc& f) {
        f(v, {});
        (void)c;
        return Error();
      }));
  ASSERT_FALSE(bridge_->DeleteKMSProvider(ctx_, "k1"));
  EXPECT_EQ(*vaultSourcesAlive_, 0);
  // A later look-up (of a provider added again) builds a new one.
  ASSERT_FALSE(secrets_["default"]->WriteKMSCreds(ctx_, "k1", {"role", "secret"}));
  ASSERT_TRUE(bridge_->GetKMSProvider(ctx_, "k1"));
  EXPECT_EQ(*vaultSourcesAlive_, 1);
}

TEST_F(BridgeTest, SetLogConfigPaths) {
  auto dir = std::filesystem::temp_directory_path();
  struct Case {
    std::string path;
    bool ok;
    std::string stored;
  };
  std::vector<Case> cases = {
      {dir.string() + "/", true, dir.string() + "/vorerero.log"},
      {dir.string() + "/x.log", true, dir.string() + "/x.log"},
      {"/no/such/dir/", false, ""},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_CALL(*storage_, SetLogConfig(_, true, false, c.stored)).Times(c.ok ? 1 : 0);
    Error err = bridge_->SetLogConfig(ctx_, Logging{.Console = {true}, .File = {false, c.path}});
    EXPECT_EQ(err.ok(), c.ok) << c.path << ": " << err.Message();
  }
}

TEST_F(BridgeTest, IsBucketEncryptionEnabled) {
  conf::VirtualBucket retired;
  retired.EncryptionEnabled = true;
  EXPECT_CALL(*storage_, VirtualBucket(_, "old", _)).WillOnce(Return(retired));
  EXPECT_CALL(*storage_, VirtualBucket(_, "nope", _)).WillOnce(Return(Unexpected(conf::ErrVirtualBucketNotFound)));
  EXPECT_EQ(bridge_->IsBucketEncryptionEnabled(ctx_, "old"), true);
  EXPECT_EQ(bridge_->IsBucketEncryptionEnabled(ctx_, "nope"), false);
}

TEST_F(BridgeTest, IsAdminCredential) {
  credentials_.admin = {{.AccessKey = "other", .SecretKey = "xxxxxxxx"}, {.AccessKey = "AKA", .SecretKey = "SKSKSKSK"}};
  struct Case {
    auth::Credentials given;
    bool want;
  };
  std::vector<Case> cases = {
      {{.AccessKey = "AKA", .SecretKey = "SKSKSKSK"}, true},
      {{.AccessKey = "AKA", .SecretKey = "sksksksk"}, false},
      {{.AccessKey = "AKA", .SecretKey = "SKSKSKSK", .Status = "disabled"}, false},
      {{.AccessKey = "AKA",
        .SecretKey = "SKSKSKSK",
        .Expiration = std::chrono::system_clock::now() - std::chrono::hours(1)},
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge_->IsAdminCredential(c.given), c.want) << c.given.SecretKey;
}

}  // namespace
}  // namespace vorerero::bridge::testing
