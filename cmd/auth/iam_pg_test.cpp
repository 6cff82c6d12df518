// Authentication against the IAM service itself, on a throwaway database.
#include <gtest/gtest.h>

#include <mutex>
#include <utility>
#include <vector>

#include "cmd/auth/auth_test_fixture.h"
#include "cmd/auth/authorization.h"
#include "cmd/auth/console_tokens.h"
#include "cmd/auth/credential_context.h"
#include "pkg/auth/jwt.h"
#include "pkg/secrets/storage/storage_backend.h"
#include "s3client/pkg/signer/signer.h"
#include "tests/iamseed/iam_database.h"
#include "tests/iamseed/iamseed.h"

namespace vorerero::cmd {
namespace {

// Seeds carol with one active and one inactive key before each test, and gives her no policy and
// no password; tests that need a password add it themselves.
class IamAuthTest : public iamseed::IamDatabaseTest {
 protected:
  // The password records go to the storage registered as "default".
  static void SetUpTestSuite() { (void)secrets::AddStorage(*shared()); }
  // One storage for the whole suite: the one registered under "default" and the one each test
  // seeds through must be the same object, or records written by one would be missing from the
  // other.
  static std::shared_ptr<secrets::SecretsStorage> shared() {
    static auto s = secrets::NewMemoryStorage();
    return s;
  }
  IamAuthTest() { storage_ = shared(); }

  void SetUp() override {
    iamseed::IamDatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so without this
    // check the seeding would go on without a prepared database.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(iamseed::SeedKey(ctx_, db_, *storage_, "carol", "CAROLKEYACTIVE01", "carol-secret-1"));
    ASSERT_FALSE(iamseed::SeedKey(ctx_, db_, *storage_, "carol", "CAROLKEYRETIRED1", "carol-secret-2", "Inactive"));
  }
};

TEST_F(IamAuthTest, KeysResolveAndInactiveOnesAuthenticateNothing) {
  auto active = GetIamCredentials(ctx_, "CAROLKEYACTIVE01");
  ASSERT_TRUE(active.found);
  EXPECT_EQ(active.creds.SecretKey, "carol-secret-1");
  EXPECT_FALSE(GetIamCredentials(ctx_, "CAROLKEYRETIRED1").found);
  // An inactive key and an unknown one give the same answer.
  EXPECT_FALSE(GetIamCredentials(ctx_, "NOSUCHKEY0000001").found);

  // Signed by carol's key, the key not stored in the request: verified with
  // the IAM service's secret; carol has no policy, so only authentication
  // passes.
  auto c = testing::clientRequest("GET", "http://127.0.0.1:9000/b/k");
  s3client::signer::SignV4At(c, "CAROLKEYACTIVE01", "carol-secret-1", "", "us-east-1", "s3",
                             std::chrono::system_clock::now());
  auto r = testing::fromClient(c);
  EXPECT_EQ(checkRequestAuthType(ctx_, r, authenticateOnlyAction, "", ""), ErrNone);
  // The same signed request now asks for a real action, so the two results separate authentication
  // from authorization.
  EXPECT_EQ(checkRequestAuthType(ctx_, r, "s3:GetObject", "b", "k"), ErrAccessDenied);
  auto retired = testing::clientRequest("GET", "http://127.0.0.1:9000/b/k");
  // Signed with the key's true secret, so its inactive status is what refuses it, and not a
  // signature mismatch.
  s3client::signer::SignV4At(retired, "CAROLKEYRETIRED1", "carol-secret-2", "", "us-east-1", "s3",
                             std::chrono::system_clock::now());
  auto rr = testing::fromClient(retired);
  EXPECT_EQ(checkRequestAuthType(ctx_, rr, authenticateOnlyAction, "", ""), ErrInvalidAccessKeyID);
}

TEST_F(IamAuthTest, ConsoleTokenEndsWithThePassword) {
  // Access keys alone give no login signature; carol has two and still no login profile.
  EXPECT_EQ(GetUserLoginSignature("carol").error().Message(), "user \"carol\" has no login profile");
  ASSERT_FALSE(iamseed::SeedPassword(ctx_, db_, "carol", "first-password-1"));
  auto sig = GetUserLoginSignature("carol");
  ASSERT_TRUE(sig) << sig.error().Message();
  int64_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // Built by hand with the claims a login writes, using the stored signature as the key.
  auto token = auth::jwt::Sign(
      auth::jwt::StandardClaims{.ExpiresAt = now + 3600, .IssuedAt = now, .Subject = "carol"}.ToJSON(), "HS512", *sig);
  ASSERT_TRUE(token);
  http::Request r;
  http::HeaderSet(r.Header, "Authorization", "Bearer " + *token);
  EXPECT_TRUE(webTokenCheck(r));
  auto params = GetIamAuthorizationParameters(ctx_, r);
  EXPECT_EQ(params.code, ErrNone);
  EXPECT_EQ(params.params.UserName, "carol");

  // Replaces the hash while r still carries the token signed with the first one.
  ASSERT_FALSE(iamseed::SeedPassword(ctx_, db_, "carol", "second-password-2"));
  EXPECT_FALSE(webTokenCheck(r)) << "signed with the old password's hash";
  EXPECT_EQ(GetIamAuthorizationParameters(ctx_, r).code, ErrUnauthorizedAccess);

  // Signed with the current signature, fetched again after the password change, so that expiry is
  // the only reason left for the parse to fail.
  auto expired = auth::jwt::Sign(
      auth::jwt::StandardClaims{.ExpiresAt = now - 1, .IssuedAt = now - 60, .Subject = "carol"}.ToJSON(), "HS512",
      GetUserLoginSignature("carol").value());
  ASSERT_TRUE(expired);
  EXPECT_EQ(auth::jwt::Parse(*expired, VorereroIamFuncCallback).error(), auth::jwt::ErrTokenExpired);
}

// A memory storage that keeps the paths it reads: each read of a key's
// record is one opening of its secret.
class countingBackend final : public secrets::StorageBackend {
 public:
  Error Delete(const Context& ctx, const std::string& path) override { return inner_->Delete(ctx, path); }
  Result<std::vector<std::string>> List(const Context& ctx, const std::string& prefix) override {
    return inner_->List(ctx, prefix);
  }
  Result<std::optional<std::string>> Read(const Context& ctx, const std::string& path) override {
    {
      // The lock covers just the list of paths and is released before the inner storage is read.
      std::lock_guard lock(mu_);
      reads_.push_back(path);
    }
    return inner_->Read(ctx, path);
  }
  Error Teardown() override { return inner_->Teardown(); }
  Error Write(const Context& ctx, const std::string& path, const std::string& value) override {
    return inner_->Write(ctx, path, value);
  }
  // Hands over the paths gathered since the last call and leaves the list empty, so a call with
  // its result dropped works as a reset.
  std::vector<std::string> Reads() {
    std::lock_guard lock(mu_);
    return std::exchange(reads_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> reads_;
  std::shared_ptr<secrets::SecretsStorage> inner_ = secrets::NewMemoryStorage("inner");
};

class IamSecretReadsTest : public iamseed::IamDatabaseTest {
 protected:
  // backend_ has its initializer run before this body, so it is already set although it is
  // declared below. Keeping it as a member lets the test ask for the reads made through storage_.
  IamSecretReadsTest() { storage_ = std::make_shared<secrets::SecretsStorage>("counted", backend_); }
  std::shared_ptr<countingBackend> backend_ = std::make_shared<countingBackend>();
};

// Authenticating a signed request opens the secret of its key alone: the
// user's other keys stay sealed.
TEST_F(IamSecretReadsTest, ASignedRequestOpensOnlyItsKeysSecret) {
  ASSERT_FALSE(iamseed::SeedKey(ctx_, db_, *storage_, "dave", "DAVEKEYACTIVE001", "dave-secret-1"));
  ASSERT_FALSE(iamseed::SeedKey(ctx_, db_, *storage_, "dave", "DAVEKEYSECOND001", "dave-secret-2"));
  // Three keys for one user, so that opening all of them would show up as paths without the
  // signing key's id.
  ASSERT_FALSE(iamseed::SeedKey(ctx_, db_, *storage_, "dave", "DAVEKEYRETIRED01", "dave-secret-3", "Inactive"));
  // The retired key is signed correctly and refused, yet its secret is still read: the status is
  // looked at after the look-up.
  struct signedCase {
    std::string key, secret;
    APIErrorCode want;
  } cases[] = {
      {"DAVEKEYACTIVE001", "dave-secret-1", ErrNone},
      {"DAVEKEYRETIRED01", "dave-secret-3", ErrInvalidAccessKeyID},
  };
  for (const signedCase& c : cases) {
    SCOPED_TRACE(c.key);
    auto req = testing::clientRequest("GET", "http://127.0.0.1:9000/b/k");
    s3client::signer::SignV4At(req, c.key, c.secret, "", "us-east-1", "s3", std::chrono::system_clock::now());
    auto r = testing::fromClient(req);
    (void)backend_->Reads();
    EXPECT_EQ(checkRequestAuthType(ctx_, r, authenticateOnlyAction, "", ""), c.want);
    auto reads = backend_->Reads();
    // Without this the loop below would pass on an empty list, even if the reads went to some
    // other storage.
    EXPECT_FALSE(reads.empty());
    // The check relies on a record's path containing its access key id; a path without c.key means
    // that another record was opened.
    for (const std::string& path : reads) EXPECT_NE(path.find(c.key), std::string::npos) << path;
  }
}

}  // namespace
}  // namespace vorerero::cmd
