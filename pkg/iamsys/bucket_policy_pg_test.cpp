// The bucket-policy store: upserts, missing policies, removal with the
// bucket and the principal rewrite of a rename.
#include <future>

#include "pkg/iamsys/bucket_policy.h"
#include "pkg/iamsys/bucket_policy_store.h"
#include "pkg/iamsys/errors.h"
#include "pkg/iamsys/models/policies.h"
#include "pkg/iamsys/testing/iam_fixture.h"

namespace vorerero::iamsys::testing {
namespace {

// Goes through the real parser, so the tests store documents of the form the service accepts: one
// Allow of s3:GetObject on the bucket's objects for one principal.
std::shared_ptr<vorerero::policy::Policy> bucketPolicy(const std::string& bucket, const std::string& principal) {
  auto parsed = vorerero::policy::ParsePolicyDocument(
      R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":{"AWS":[")" + principal +
          R"("]},"Action":["s3:GetObject"],"Resource":["arn:aws:s3:::)" + bucket + R"(/*"]}]})",
      bucket);
  EXPECT_TRUE(parsed.policy && !parsed.err) << parsed.err.Message();
  return parsed.policy;
}

class BucketPolicyTest : public IAMTest {};

TEST_F(BucketPolicyTest, PutReplacesInPlaceAndMissingPoliciesAreTheOneError) {
  ASSERT_FALSE(PutBucketPolicy(ctx_, "b1", *bucketPolicy("b1", "*")));
  // The row's number is compared across the two puts: it stays the same only if the second put
  // updates the row instead of deleting and inserting it.
  const int64_t seq = Count("SELECT sequence_number FROM iam_bucket_based_policies WHERE bucket = 'b1'");
  ASSERT_FALSE(PutBucketPolicy(ctx_, "b1", *bucketPolicy("b1", "arn:aws:iam::vorerero:user/x")));
  EXPECT_EQ(Count("SELECT sequence_number FROM iam_bucket_based_policies WHERE bucket = 'b1'"), seq);
  auto got = GetBucketPolicy(ctx_, "b1");
  ASSERT_TRUE(got);
  EXPECT_NE((*got)->ToString().find("user/x"), std::string::npos);

  auto missing = GetBucketPolicy(ctx_, "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ErrNoBucketPolicy);
  EXPECT_EQ(DeleteBucketPolicy(ctx_, "none"), ErrNoBucketPolicy);
  // A bucket without a policy is an answer, not a failure: nothing logged.
  EXPECT_EQ(Logged("IAM service:").size(), 0u);
  // The evaluation loader reports a missing policy as null, where GetBucketPolicy gives an error.
  EXPECT_EQ(loadBucketPolicyForEvaluation(Querier(ctx_, db_), "none"), nullptr);
  OnBucketDeleted("none");
  EXPECT_EQ(Logged("IAM service:").size(), 0u);

  // OnBucketDeleted returns nothing, so the row count has to show that it worked.
  OnBucketDeleted("b1");
  EXPECT_EQ(Count("SELECT count(*) FROM iam_bucket_based_policies"), 0);
}

TEST_F(BucketPolicyTest, ConcurrentFirstPutsBothSucceed) {
  auto p = bucketPolicy("race", "*");
  for (int round = 0; round < 5; ++round) {
    const std::string bucket = "race";
    // Each round starts from an empty table; otherwise only the first round would race two inserts
    // and the later ones would merely update.
    ASSERT_TRUE(db_.Exec(ctx_, "DELETE FROM iam_bucket_based_policies"));
    // std::launch::async forces a thread of its own. With the default policy the call may be
    // deferred until get(), and the two puts would run one after the other.
    auto a = std::async(std::launch::async, [&] { return PutBucketPolicy(ctx_, bucket, *p); });
    auto b = std::async(std::launch::async, [&] { return PutBucketPolicy(ctx_, bucket, *p); });
    EXPECT_FALSE(a.get());
    EXPECT_FALSE(b.get());
  }
}

// Renames alice to bob over enough rows to need several pages, then checks exact names, a matching
// pattern and an unrelated principal.
TEST_F(BucketPolicyTest, RenameRewritesEveryPageOfPrincipals) {
  const std::string alice = "arn:aws:iam::vorerero:user/alice";
  // 2500 rows (more than two pages), every one naming alice, plus a pattern.
  auto named = models::PolicyJSON(*bucketPolicy("p", alice));
  ASSERT_TRUE(named);
  ASSERT_TRUE(db_.Exec(ctx_,
                       "INSERT INTO iam_bucket_based_policies (bucket, policy) "
                       "SELECT 'p' || i, replace($1::text, 'arn:aws:s3:::p/', 'arn:aws:s3:::p' || i || '/')::jsonb "
                       "FROM generate_series(1, 2500) i",
                       named->text));
  // The pattern al* covers alice but not bob, while zed in the next policy has nothing to do with
  // the rename.
  ASSERT_FALSE(PutBucketPolicy(ctx_, "wild", *bucketPolicy("wild", "arn:aws:iam::vorerero:user/al*")));
  ASSERT_FALSE(PutBucketPolicy(ctx_, "other", *bucketPolicy("other", "arn:aws:iam::vorerero:user/zed")));
  MakeUser("alice", {}, false);
  // The new name stands before the current one in this call.
  ASSERT_EQ(UpdateUser(ctx_, admin_, "", "bob", "alice"), 0);
  // The pattern p% counts just the generated rows, not wild and other. A skipped page would leave
  // the count below 2500.
  EXPECT_EQ(
      Count("SELECT count(*) FROM iam_bucket_based_policies WHERE bucket LIKE 'p%' AND policy::text LIKE '%user/bob%' "
            "AND policy::text NOT LIKE '%user/alice%'"),
      2500);
  auto wild = GetBucketPolicy(ctx_, "wild");
  ASSERT_TRUE(wild);
  // A pattern is not replaced, since it may cover other users. The new ARN is added beside it, so
  // bob keeps the access that alice had through al*.
  EXPECT_NE((*wild)->ToString().find("user/bob"), std::string::npos) << (*wild)->ToString();
  EXPECT_NE((*wild)->ToString().find("user/al*"), std::string::npos);
  auto other = GetBucketPolicy(ctx_, "other");
  EXPECT_EQ((*other)->ToString().find("user/bob"), std::string::npos);

  // A failing rewrite rolls the rename back with it.
  ASSERT_TRUE(db_.Exec(ctx_,
                       "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$ "
                       "LANGUAGE plpgsql"));
  // Raises on the first row updated. The policies name bob by now, so renaming bob is certain to
  // update at least one.
  ASSERT_TRUE(db_.Exec(ctx_,
                       "CREATE TRIGGER refuse BEFORE UPDATE ON iam_bucket_based_policies FOR EACH ROW "
                       "EXECUTE FUNCTION refuse()"));
  EXPECT_EQ(UpdateUser(ctx_, admin_, "", "carol", "bob"), 175);
  // The user row still says bob, which shows that the name change and the policy rewrite share one
  // transaction.
  EXPECT_EQ(Count("SELECT count(*) FROM iam_users WHERE name = 'bob'"), 1);
}

}  // namespace
}  // namespace vorerero::iamsys::testing
