// The look-ups against the IAM service on a throwaway database.
#include <gtest/gtest.h>

#include "cmd/bridge/admin/credentials.h"
#include "tests/iamseed/iam_database.h"
#include "tests/iamseed/iamseed.h"

namespace vorerero::bridge::admin {
namespace {

// Seeds two users: carol with one active and one inactive key, and dave with an inactive key
// alone.
class CredentialLookupTest : public iamseed::IamDatabaseTest {
 protected:
  void SetUp() override {
    iamseed::IamDatabaseTest::SetUp();
    // The base set-up may skip or fail, and a return from it does not stop this function; seeding
    // without a database must not be tried.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(iamseed::SeedKey(ctx_, db_, *storage_, "carol", "CAROLKEYACTIVE01", "carol-secret-1"));
    ASSERT_FALSE(iamseed::SeedKey(ctx_, db_, *storage_, "carol", "CAROLKEYRETIRED1", "carol-secret-2", "Inactive"));
    ASSERT_FALSE(iamseed::SeedKey(ctx_, db_, *storage_, "dave", "DAVEKEYINACTIVE1", "dave-secret-1", "Inactive"));
  }
};

TEST_F(CredentialLookupTest, ActiveKeysOfAUser) {
  auto& l = ProcessCredentialLookup();
  auto carol = l.getCredentialsByUserName("Carol");  // names compare without regard to case
  ASSERT_TRUE(carol) << carol.error().Message();
  ASSERT_EQ(carol->size(), 1u) << "the inactive key is left out";
  EXPECT_EQ((*carol)[0].AccessKey, "CAROLKEYACTIVE01");
  EXPECT_EQ((*carol)[0].SecretKey, "carol-secret-1");
  // The look-up fills in the two keys alone, so the other credential fields stay empty.
  EXPECT_TRUE((*carol)[0].SessionToken.empty());
  EXPECT_TRUE((*carol)[0].Status.empty());

  // Having no active key is an error and not an empty list, and its message differs from that for
  // an unknown user.
  auto dave = l.getCredentialsByUserName("dave");
  ASSERT_FALSE(dave);
  EXPECT_EQ(dave.error().Message(), "No access keys associated with user");
  auto nobody = l.getCredentialsByUserName("nobody");
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().Message(), "The user does not exist");
}

TEST_F(CredentialLookupTest, KeyToCredentialAndOwner) {
  auto& l = ProcessCredentialLookup();
  auto c = l.getVorereroCredentialByAccessKey("CAROLKEYRETIRED1");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Creds.SecretKey, "carol-secret-2") << "the state of the key is not looked at here";
  EXPECT_EQ(c->Name, "carol");
  // The quote in the key checks that the message escapes it.
  auto none = l.getVorereroCredentialByAccessKey("NOSUCH\"KEY");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "Unable to load access key info \"NOSUCH\\\"KEY\"");

  // Once the service is reset, a look-up that worked before must fail: the answers come from the
  // service and not from a cache.
  iamsys::ResetServiceForTest();
  auto stopped = l.getCredentialsByUserName("carol");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "IAM Service is not available");
}

}  // namespace
}  // namespace vorerero::bridge::admin
