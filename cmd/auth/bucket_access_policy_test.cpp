#include "cmd/auth/bucket_access_policy.h"

#include <gtest/gtest.h>

namespace vorerero::cmd {
namespace {

TEST(PolicyToBucketAccessPolicyTest, NoPolicyIsEmptyDocument) {
  auto p = PolicyToBucketAccessPolicy(nullptr);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Version, "2012-10-17");
  EXPECT_TRUE(p->Statements.empty());
}

TEST(PolicyToBucketAccessPolicyTest, PublicReadClassifiesReadOnly) {
  auto parsed = policy::ParsePolicyDocument(
      R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":{"AWS":["*"]},
          "Action":["s3:GetBucketLocation","s3:ListBucket"],"Resource":["arn:aws:s3:::photos"]},
         {"Effect":"Allow","Principal":"*","Action":["s3:GetObject"],"Resource":["arn:aws:s3:::photos/*"]}]})",
      "photos");
  ASSERT_TRUE(parsed.policy) << parsed.err.Message();
  auto p = PolicyToBucketAccessPolicy(parsed.policy.get());
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Version, "2012-10-17");
  auto policies = s3client::policy::GetPolicies(p->Statements, "photos", "");
  EXPECT_EQ(policies, (std::map<std::string, std::string>{{"photos/*", "readonly"}}));
}

TEST(PolicyToBucketAccessPolicyTest, InvalidPolicyFailsToWrite) {
  policy::Policy bad;
  bad.Version = "2012-10-17";
  bad.Statements.emplace_back();  // no effect, principal or action
  EXPECT_FALSE(PolicyToBucketAccessPolicy(&bad));
}

}  // namespace
}  // namespace vorerero::cmd
