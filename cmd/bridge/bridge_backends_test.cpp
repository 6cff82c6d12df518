/*
 * Tests adding, retiring and deleting backends through the bridge, with a mocked configuration
 * store and in-memory secrets storage. The add tests run tables of cases: each case installs a new
 * secrets storage, clears the recorded cleanups, sets its expectations and then makes one
 * AddBackend call. They check the error text, what is left in the secrets storage and, for
 * failures, that the backend is retired and then removed. The last two tests cover the scheduled
 * deletion and a secrets storage that cannot be found.
 */
#include "cmd/bridge/bridge_test_fixture.h"
#include "cmd/bridge/change_error.h"

namespace vorerero::bridge::testing {
namespace {

using ::testing::DoAll;
using ::testing::Invoke;

// The mocked store gives this ID to a backend it adds, and the tests read and seed secrets under
// it.
const UUID kBackendID = *UUID::Parse("11111111-2222-3333-4444-555555555555");
// The smallest document the key file check accepts: the three required string fields with the
// expected type.
const std::string kServiceAccount = R"({"type":"service_account","client_email":"a@b","private_key":"k"})";

class AddBackendTest : public BridgeTest {
 protected:
  // ID is left for the mocked store to fill in. The https endpoint keeps the backend clear of the
  // filesystem refusal.
  conf::Backend backend() {
    conf::Backend b;
    b.Name = "b1";
    b.Endpoint = "https://s3.example.test";
    b.Protocol = "s3";
    b.SecretsStorageID = "default";
    return b;
  }
  // Expects exactly one add, so table tests call it again for each case after the previous
  // expectations are verified and cleared.
  void expectStored() {
    EXPECT_CALL(*storage_, AddBackend(_, _)).WillOnce(Invoke([](const Context&, conf::Backend& b) {
      b.ID = kBackendID;
      return Error();
    }));
  }
  // Holds the cleanup calls in the order they came, so a test can check the sequence as well as
  // the calls.
  std::vector<std::string> cleanups_;
  // ON_CALL sets the behaviour without demanding a call, so cases that succeed can share this
  // setup. Only calls with kBackendID are recorded.
  void recordCleanup() {
    ON_CALL(*storage_, RetireBackend(_, kBackendID)).WillByDefault(Invoke([this](const Context&, const UUID&) {
      cleanups_.push_back("retire");
      return Error();
    }));
    ON_CALL(*storage_, RemoveBackend(_, kBackendID)).WillByDefault(Invoke([this](const Context&, const UUID&) {
      cleanups_.push_back("remove");
      return Error();
    }));
  }
  // Looks the storage up on each call because the table tests replace it; a reference kept from an
  // earlier case would dangle.
  secrets::SecretsStorage& store() { return *secrets_["default"]; }
};

TEST_F(AddBackendTest, FilesystemBackendsAreRefusedBeforeAnythingIsStored) {
  conf::Backend b = backend();
  // Protocol stays s3, which shows that the endpoint alone causes the refusal.
  b.Endpoint = "file:///data";
  EXPECT_CALL(*storage_, AddBackend(_, _)).Times(0);
  Error err = bridge_->AddBackend(ctx_, b, "ak", "sk", "", true);
  const auto* ce = errors::As<bridgeConfigChangeError>(err);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(err.Message(), "new filesystem backends cannot be added");
  EXPECT_EQ(ce->field, "provider");
}

// Runs the credential rules with the connectivity check skipped, so each expected error comes from
// comparing or parsing credentials.
TEST_F(AddBackendTest, CredentialChecks) {
  struct Case {
    std::string name;
    std::optional<secrets::BackendCreds> storedPair;
    std::string storedJSON;
    std::string accessKey, secretKey, keyFile;
    std::string protocol = "s3";
    std::string wantErr;  // "" for success
    std::string wantField;
    secrets::BackendCreds wantPair;  // stored afterwards
  };
  // The pair and key file case over a stored pair expects the stored-credentials error, while the
  // same input over an empty storage expects the both-kinds error: this pins the order of the
  // checks.
  std::vector<Case> cases = {
      {"new pair", {}, "", "ak", "sk", "", "s3", "", "", {"ak", "sk"}},
      {"same pair again", secrets::BackendCreds{"ak", "sk"}, "", "ak", "sk", "", "s3", "", "", {"ak", "sk"}},
      {"different pair",
       secrets::BackendCreds{"ak", "old"},
       "",
       "ak",
       "sk",
       "",
       "s3",
       "secret storage already contains credentials for backend",
       "",
       {"ak", "old"}},
      {"pair and key file stored pair",
       secrets::BackendCreds{"ak", "sk"},
       "",
       "ak",
       "sk",
       kServiceAccount,
       "s3",
       "secret storage already contains credentials for backend",
       "",
       {"ak", "sk"}},
      {"both kinds",
       {},
       "",
       "ak",
       "sk",
       kServiceAccount,
       "s3",
       "a backend cannot have both AccessKey/SecretKey and JSON",
       "",
       {}},
      {"neither kind", {}, "", "", "", "", "s3", "a backend must have either AccessKey/SecretKey or JSON", "", {}},
      {"bad key file", {}, "", "", "", "{not json", "s3", "Error parsing key file: invalid JSON", "keyFile", {}},
      {"filesystem protocol without keys", {}, "", "", "", "", "fs", "", "", {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    secrets_["default"] = secrets::NewMemoryStorage();
    // The pair is seeded directly in the storage, so AddBackend sees it as stored before its own
    // call. An Error converts to true on failure, hence ASSERT_FALSE.
    if (c.storedPair) {
      ASSERT_FALSE(store().WriteBackendCreds(ctx_, kBackendID, *c.storedPair));
    }
    cleanups_.clear();
    recordCleanup();
    expectStored();
    conf::Backend b = backend();
    b.Protocol = c.protocol;
    // A refused backend must not be activated at all; an accepted one is activated exactly once,
    // by name.
    EXPECT_CALL(*storage_, ActivateBackend(_, "b1")).Times(c.wantErr.empty() ? 1 : 0);
    Error err = bridge_->AddBackend(ctx_, b, c.accessKey, c.secretKey, c.keyFile, true);
    EXPECT_EQ(err.Message(), c.wantErr);
    if (!c.wantErr.empty()) {
      const auto* ce = errors::As<bridgeConfigChangeError>(err);
      ASSERT_NE(ce, nullptr);
      EXPECT_EQ(ce->field, c.wantField);
      EXPECT_EQ(cleanups_, (std::vector<std::string>{"retire", "remove"}));
    }
    auto pair = store().ReadBackendCreds(ctx_, kBackendID);
    // Where no pair is wanted, a missing pair and an empty one both pass. The fs case goes to the
    // other branch, since there the pair must exist with both halves empty.
    if (c.wantPair.AccessKey.empty() && c.wantPair.SecretKey.empty() && c.protocol != "fs") {
      EXPECT_FALSE(pair && (!pair->AccessKey.empty() || !pair->SecretKey.empty()));
    } else {
      ASSERT_TRUE(pair);
      EXPECT_EQ(pair->AccessKey, c.wantPair.AccessKey);
      EXPECT_EQ(pair->SecretKey, c.wantPair.SecretKey);
    }
    ::testing::Mock::VerifyAndClearExpectations(storage_.get());
  }
}

// Fails the call at three points after the credentials are written: creating the client, listing
// buckets and activating. Each must undo the write and send no notice.
TEST_F(AddBackendTest, ConnectivityCheckAndItsCleanup) {
  struct Case {
    std::string name;
    bool skip;
    // A default Error means success, so each case sets only the step that should fail.
    Error clientErr, listErr, activateErr;
    // Compared with the whole message, not just its start.
    std::string wantPrefix;
    bool credentialsRemain;
  };
  // The skipped case keeps the listing error in place, so its success proves the listing is not
  // consulted. The activation case skips the check too, leaving activation as its only failure.
  std::vector<Case> cases = {
      {"reachable", false, {}, {}, {}, "", true},
      {"unreachable skipped", true, {}, errors::New("refused"), {}, "", true},
      {"unreachable", false, {}, errors::New("refused"), {}, "could not communicate with backend: refused", false},
      {"no client", false, errors::New("bad endpoint"), {}, {}, "failed to create backend: bad endpoint", false},
      {"activation fails", true, {}, {}, errors::New("db down"), "db down", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    secrets_["default"] = secrets::NewMemoryStorage();
    hub_.sent.clear();
    cleanups_.clear();
    recordCleanup();
    expectStored();
    // Assigned in every case, so the client error of one case does not carry over to the next.
    routing_->clientErr = c.clientErr;
    // The lambda holds c by reference and is therefore installed again for each case.
    ON_CALL(*routing_->client, ListBuckets(_))
        .WillByDefault(Invoke([&](const Context&) -> Result<std::vector<cmd::BucketInfo>> {
          if (c.listErr) return Unexpected(c.listErr);
          return std::vector<cmd::BucketInfo>{};
        }));
    ON_CALL(*storage_, ActivateBackend(_, _)).WillByDefault(Return(c.activateErr));
    conf::Backend b = backend();
    Error err = bridge_->AddBackend(ctx_, b, "ak", "sk", "", c.skip);
    EXPECT_EQ(err.Message(), c.wantPrefix);
    // The notice is sent only after activation, so a failed add must leave the hub silent.
    if (c.wantPrefix.empty()) {
      EXPECT_EQ(hub_.sent, std::vector<std::string>{"BACKENDS_UPDATED"});
    } else {
      EXPECT_TRUE(hub_.sent.empty());
      EXPECT_EQ(cleanups_, (std::vector<std::string>{"retire", "remove"}));
    }
    // A failed call takes back the credentials it wrote.
    EXPECT_EQ(bool(store().ReadBackendCreds(ctx_, kBackendID)), c.credentialsRemain);
    ::testing::Mock::VerifyAndClearExpectations(storage_.get());
  }
}

// A key file this call wrote goes again when the backend is refused; one
// stored before the call stays.
TEST_F(AddBackendTest, AFailedAddTakesBackOnlyTheKeyFileItWrote) {
  struct Case {
    std::string name;
    bool storedBefore;
    std::string wantAfter;
  };
  std::vector<Case> cases = {
      {"written by this call", false, ""},
      {"stored before", true, kServiceAccount},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    secrets_["default"] = secrets::NewMemoryStorage();
    // Seeding the identical key file lets the add pass the conflict check and write it again.
    // Since it was stored before, the failure that follows must leave it in place.
    if (c.storedBefore) {
      ASSERT_FALSE(store().WriteBackendJSON(ctx_, kBackendID, kServiceAccount));
    }
    cleanups_.clear();
    recordCleanup();
    expectStored();
    // The listing fails after the key file is written, which is the point where taking it back
    // matters.
    ON_CALL(*routing_->client, ListBuckets(_))
        .WillByDefault(Invoke(
            [](const Context&) -> Result<std::vector<cmd::BucketInfo>> { return Unexpected(errors::New("refused")); }));
    conf::Backend b = backend();
    // With fs here the empty keys would count as a pair and the key file would be refused before
    // any write.
    b.Protocol = "gcs";
    Error err = bridge_->AddBackend(ctx_, b, "", "", kServiceAccount, false);
    EXPECT_EQ(err.Message(), "could not communicate with backend: refused");
    EXPECT_EQ(cleanups_, (std::vector<std::string>{"retire", "remove"}));
    auto json = store().ReadBackendJSON(ctx_, kBackendID);
    // A missing document and an empty one compare equal, because cleanup overwrites the key file
    // with an empty one instead of deleting it.
    EXPECT_EQ(json ? *json : std::string(), c.wantAfter);
    ::testing::Mock::VerifyAndClearExpectations(storage_.get());
  }
}

// Covers an accepted retirement, which leaves one waiting task, and then a refused one, which
// returns an error naming the backend.
TEST_F(BridgeTest, RetireBackendSchedulesItsDeletion) {
  conf::Backend b;
  b.ID = kBackendID;
  b.Name = "b1";
  // Both RetireBackend calls below load the backend first, so this expectation has to serve more
  // than once.
  EXPECT_CALL(*storage_, Backend(_, kBackendID)).WillRepeatedly(Return(b));
  EXPECT_CALL(*storage_, RetireBackend(_, kBackendID)).WillOnce(Return(Error()));
  hub_.running = false;
  ASSERT_FALSE(bridge_->RetireBackend(ctx_, kBackendID));
  auto scheduled = tasks_->saved();
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_EQ(scheduled[0].info.Description, "Deleting retired backend " + kBackendID.String());
  // Comparing parsed JSON keeps the check independent of key order and spacing.
  EXPECT_EQ(nlohmann::json::parse(scheduled[0].data),
            nlohmann::json({{"BackendID", kBackendID.String()}, {"RetryCounter", 0}}));
  EXPECT_EQ(scheduled[0].info.Name, "Delete Retired Backend");
  EXPECT_EQ(scheduled[0].info.State, task::StateWaiting);
  EXPECT_TRUE(hub_.sent.empty()) << "no notice while the hub is not running";

  Error refused = errors::New("backend state transition is not valid");
  // gMock tries the newest matching expectation first, so the second call gets this refusal and
  // not the earlier success.
  EXPECT_CALL(*storage_, RetireBackend(_, kBackendID)).WillOnce(Return(refused));
  Error err = bridge_->RetireBackend(ctx_, kBackendID);
  EXPECT_EQ(err.Message(), "backend b1 cannot be removed: backend state transition is not valid");
  // The storage error is wrapped as a plain error, so callers cannot treat it as a change error
  // with a field.
  EXPECT_EQ(errors::As<bridgeConfigChangeError>(err), nullptr);
}

TEST_F(BridgeTest, DeleteBackendSucceedsWithoutItsSecretsStorage) {
  conf::Backend b;
  b.ID = kBackendID;
  // The lookup of this storage is meant to fail; DeleteBackend logs that and still reports
  // success, because the backend record itself was removed.
  b.SecretsStorageID = "gone";
  EXPECT_CALL(*storage_, Backend(_, kBackendID)).WillOnce(Return(b));
  EXPECT_CALL(*storage_, RemoveBackend(_, kBackendID)).WillOnce(Return(Error()));
  EXPECT_FALSE(bridge_->DeleteBackend(ctx_, kBackendID));
}

}  // namespace
}  // namespace vorerero::bridge::testing
