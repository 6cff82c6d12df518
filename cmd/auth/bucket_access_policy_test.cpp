/*
 * Checks the conversion of a policy to the client library's form and the public-read verdict built
 * on it. Policies are written as JSON and parsed for the bucket "photos", so the parser, the
 * policy's JSON writer and the client library's reader all take part. The verdict cases join
 * statement fragments, so a refused case can be traced to the fragment it adds or leaves out.
 */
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
  // The two statements spell anyone differently, {"AWS":["*"]} and "*"; both must read back as the
  // same principal for the pair to classify as one entry.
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

// Only a document a public bucket honours whole is public read: a grant
// beyond anyone's read would be dropped while the policy is reported set.
TEST(IsPublicReadPolicyTest, OnlyAnyonesReadOfTheWholeBucket) {
  const std::string readBucket =
      R"({"Effect":"Allow","Principal":{"AWS":["*"]},"Action":["s3:GetBucketLocation","s3:ListBucket"],
          "Resource":["arn:aws:s3:::photos"]})";
  const std::string readObjects =
      R"({"Effect":"Allow","Principal":"*","Action":["s3:GetObject"],"Resource":["arn:aws:s3:::photos/*"]})";
  // Refused in the statement loop: its actions lie outside the three read actions, whoever the
  // principal is.
  const std::string writeObjects =
      R"({"Effect":"Allow","Principal":"*","Action":["s3:AbortMultipartUpload","s3:DeleteObject",
          "s3:ListMultipartUploadParts","s3:PutObject"],"Resource":["arn:aws:s3:::photos/*"]})";
  // Refused for its principal, which lacks "*", before its action is looked at.
  const std::string bobWrites =
      R"({"Effect":"Allow","Principal":{"AWS":["arn:aws:iam::1:user/bob"]},"Action":["s3:PutObject"],
          "Resource":["arn:aws:s3:::photos/*"]})";
  const std::string readOtherBucket =
      R"({"Effect":"Allow","Principal":"*","Action":["s3:GetObject"],"Resource":["arn:aws:s3:::other/*"]})";
  const std::string denySecret =
      R"({"Effect":"Deny","Principal":"*","Action":["s3:GetObject"],"Resource":["arn:aws:s3:::photos/secret/*"]})";
  const struct {
    std::string statements;
    bool publicRead;
  } cases[] = {
      {readBucket + "," + readObjects, true},
      {readBucket + "," + readObjects + "," + writeObjects, false},
      {readBucket + "," + readObjects + "," + bobWrites, false},
      {readBucket + "," + readObjects + "," + readOtherBucket, false},
      {readBucket + "," + readObjects + "," + denySecret, false},
      {readBucket + "," + writeObjects, false},
      {readObjects, false},
  };
  for (const auto& c : cases) {
    auto parsed =
        policy::ParsePolicyDocument(R"({"Version":"2012-10-17","Statement":[)" + c.statements + "]}", "photos");
    ASSERT_TRUE(parsed.policy) << parsed.err.Message() << c.statements;
    auto got = IsPublicReadPolicy(*parsed.policy, "photos");
    // Tests that the conversion worked; the verdict itself is *got, compared below.
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.publicRead) << c.statements;
  }
}

TEST(PolicyToBucketAccessPolicyTest, InvalidPolicyFailsToWrite) {
  policy::Policy bad;
  bad.Version = "2012-10-17";
  bad.Statements.emplace_back();  // no effect, principal or action
  EXPECT_FALSE(PolicyToBucketAccessPolicy(&bad));
}

}  // namespace
}  // namespace vorerero::cmd
