// Identifiers, constructors and predicates of the IAM records.
#include <gtest/gtest.h>

#include "pkg/iamsys/models/policies.h"

namespace vorerero::iamsys::models {
namespace {

// An empty s passes too, since nothing in it falls outside the alphabet, so the tests check
// lengths separately.
bool allIn(std::string_view s, std::string_view alphabet) {
  return s.find_first_not_of(alphabet) == std::string_view::npos;
}

TEST(Identifiers, FormsAndLengths) {
  const std::string b32 = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
  for (const char* prefix : {"AIDA", "AGPA", "ANPA"}) {
    std::string id = newID(prefix);
    // 25 random bytes are 200 bits, and at 5 bits a character they give 40 characters; with the 4
    // of the prefix that makes 44. The assertion ends the test on a wrong length, before substr(4)
    // could throw on a string that is too short.
    ASSERT_EQ(id.size(), 44u) << id;
    EXPECT_TRUE(id.starts_with(prefix));
    EXPECT_TRUE(allIn(id.substr(4), b32)) << id;
  }
  std::string key = newAccessKeyID();
  ASSERT_EQ(key.size(), 20u);
  EXPECT_TRUE(key.starts_with("AIKA"));
  EXPECT_TRUE(allIn(key.substr(4), "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ")) << key;
  std::string secret = newSecretAccessKey();
  EXPECT_EQ(secret.size(), 40u);
  EXPECT_TRUE(allIn(secret, "+/0123456789@ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) << secret;
  // Two draws of 40 characters from an alphabet of 65 practically never agree, so equal secrets
  // would mean that the generator repeats itself.
  EXPECT_NE(newSecretAccessKey(), secret);
}

TEST(UserModelTest, RenameRecomputesArnAndCaseInsensitiveName) {
  UserModel u = NewUserModel("Alice", "/", {});
  EXPECT_EQ(u.Arn, "arn:aws:iam::vorerero:user/Alice");
  EXPECT_EQ(u.CiName, "alice");
  EXPECT_EQ(u.UserNumber, 0);
  EXPECT_FALSE(u.IsAdmin());
  // The path comes before the name here, the reverse of NewUserModel. The comparison also fixes
  // the order of the returned column names.
  EXPECT_EQ(UpdateUserModel(u, "/x/", "Carol"), (std::vector<std::string>{"arn", "name", "ci_name", "path"}));
  EXPECT_EQ(u.Arn, "arn:aws:iam::vorerero:user/x/Carol");
  EXPECT_EQ(u.CiName, "carol");
  // Administrator status lies in the id alone.
  u.ID = AdministratorID;
  EXPECT_TRUE(u.IsAdmin());
  EXPECT_EQ(AdministratorID.String(), "a0023058-ddac-4224-8af2-48fab7fac8d7");
}

TEST(AccessKeyModelTest, NewKeyAndSecretRecord) {
  UserModel u = NewUserModel("bob", "/", {});
  NewAccessKey k = NewAccessKeyModel(u, "default");
  EXPECT_TRUE(k.Key.IsActive());
  EXPECT_EQ(k.Key.UserID, u.ID.String());
  // 36 characters is the text form of a UUID: the key refers to the user's ID, not to the
  // 44-character AWSID.
  EXPECT_EQ(k.Key.UserID.size(), 36u);
  EXPECT_EQ(k.Secret.UserUID(), k.Key.UserID);
  EXPECT_EQ(k.Secret.AccessKeyID(), k.Key.ID);
  std::string json = k.Secret.MarshalJSON();
  // The literal pins the member order id, uid, key. Plain concatenation works because none of the
  // three values holds a character that JSON escapes.
  EXPECT_EQ(json, R"({"id":")" + k.Key.ID + R"(","uid":")" + k.Key.UserID + R"(","key":")" +
                      k.Secret.SecretAccessKey() + R"("})");
  SecretAccessKeyInfo back;
  ASSERT_FALSE(back.UnmarshalJSON(json));
  EXPECT_EQ(back.SecretAccessKey(), k.Secret.SecretAccessKey());
  // A missing record reads as nothing, which does not decode.
  EXPECT_TRUE(back.UnmarshalJSON(""));
  // The status is compared with its case, so only the spelling with a capital A counts as active.
  k.Key.Status = "active";
  EXPECT_FALSE(k.Key.IsActive());
}

constexpr std::string_view kDoc =
    R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":["s3:GetObject"],"Resource":["arn:aws:s3:::b/*"]}]})";

TEST(ManagedPolicyModelTest, VersionsNumberUpAndOnlyDefaultMoves) {
  auto n = NewManagedPolicyModel("d", "/", kDoc, "p", true);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(n->Policy.Arn, "arn:aws:iam::vorerero:policy/p");
  EXPECT_EQ(n->Version.VersionID, "v1");
  EXPECT_EQ(n->Policy.DefaultVersionID, "v1");
  // NewVersion overwrites the update date with the version's own time, so the two are exactly
  // equal.
  EXPECT_EQ(n->Policy.UpdateDate, n->Version.CreateDate);
  auto v2 = n->Policy.NewVersion(kDoc, false);
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->VersionID, "v2");
  EXPECT_EQ(n->Policy.DefaultVersionID, "v1");
  EXPECT_EQ(n->Policy.UpdateDate, v2->CreateDate);
  auto bad = n->Policy.NewVersion("{not json", true);
  EXPECT_FALSE(bad);
  // Two versions were made, and the failed call used up no number although it asked to become the
  // default.
  EXPECT_EQ(n->Policy.NextVersionNumber, 2);
  EXPECT_EQ(n->Policy.DefaultVersionID, "v1");
}

TEST(PolicyHolderTest, MatchIsActionAndResource) {
  UserPolicyModel m;
  auto p = ParseIdentityPolicy(kDoc);
  // Stops the test before *p would read a result that holds an error.
  ASSERT_TRUE(p) << p.error().Message();
  m.Policy = *p;
  iam::policy::Args a;
  a.Action = "s3:GetObject";
  a.BucketName = "b";
  a.ObjectName = "k";
  EXPECT_TRUE(m.Match(a));
  EXPECT_TRUE(m.Allows(a));
  EXPECT_FALSE(m.Denies(a));
  a.BucketName = "other";
  EXPECT_FALSE(m.Match(a));
  a.BucketName = "b";
  a.Action = "s3:PutObject";
  EXPECT_FALSE(m.Match(a));
}

}  // namespace
}  // namespace vorerero::iamsys::models
