// Authorization decisions for anonymous, owner and IAM users, groups,
// managed policies and boundaries, on a table of requests.
#include <fmt/format.h>

#include "pkg/iamsys/authorize.h"
#include "pkg/iamsys/bucket_policy.h"
#include "pkg/iamsys/console.h"
#include "pkg/iamsys/handles.h"
#include "pkg/iamsys/models/policies.h"
#include "pkg/iamsys/testing/iam_fixture.h"

namespace vorerero::iamsys::testing {
namespace {

// A policy document with one statement, one action and one resource. The doubled braces are fmt's
// escapes for literal ones.
std::string statement(std::string_view effect, std::string_view action, std::string_view resource) {
  return fmt::format(R"({{"Version":"2012-10-17","Statement":[{{"Effect":"{}","Action":["{}"],"Resource":["{}"]}}]}})",
                     effect, action, resource);
}

// Helpers that write groups, managed policies and their versions straight into the tables with
// SQL, so the decision is tested on exact rows. Bucket policies go through PutBucketPolicy
// instead.
class DecisionTest : public IAMTest {
 protected:
  // A managed policy with these versions (v1, v2, ...), defaultVersion its default.
  UUID ManagedPolicy(const std::string& name, const std::vector<std::string>& docs, int defaultVersion) {
    // docs must not be empty: its first entry becomes v1, and the later ones are added as new
    // versions.
    auto n = models::NewManagedPolicyModel("", "/", docs[0], name, defaultVersion == 1);
    EXPECT_TRUE(n);
    std::vector<models::ManagedPolicyVersionModel> versions{n->Version};
    for (size_t i = 1; i < docs.size(); ++i) {
      // The index starts at 0 and versions at 1, so docs[1] is v2 and becomes the default when
      // defaultVersion is 2.
      auto v = n->Policy.NewVersion(docs[i], defaultVersion == static_cast<int>(i + 1));
      EXPECT_TRUE(v);
      versions.push_back(*v);
    }
    const auto& p = n->Policy;
    // Inserted after the loop, so the row carries the default version id and the next version
    // number as they stand once all versions exist.
    EXPECT_TRUE(
        db_.Exec(ctx_,
                 "INSERT INTO iam_managed_policies (id, awsid, arn, name, path, default_version_id, description, "
                 "create_date, update_date, next_version_number) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10)",
                 p.ID, p.AWSID, p.Arn, p.Name, p.Path, p.DefaultVersionID, p.Description, p.CreateDate, p.UpdateDate,
                 p.NextVersionNumber));
    for (const auto& v : versions) {
      EXPECT_TRUE(db_.Exec(ctx_,
                           "INSERT INTO iam_policy_versions (policy_id, version_id, create_date, policy) "
                           "VALUES ($1,$2,$3,$4)",
                           v.PolicyID, v.VersionID, v.CreateDate, *models::PolicyJSON(v.Policy)));
    }
    return p.ID;
  }
  // An unknown name gives a default UUID and no test failure at this point, so create the user
  // first.
  UUID UserID(const std::string& name) {
    auto r = db_.QueryRow(ctx_, "SELECT id FROM iam_users WHERE name = $1", name);
    return r ? r->Get<UUID>(0).value_or(UUID()) : UUID();
  }
  // A group holding members, with an inline policy and an attached one.
  void Group(const std::string& name, const std::vector<std::string>& members, const std::string& inlineDoc,
             std::optional<UUID> attached = {}) {
    auto g = models::NewGroupModel(name, "/");
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(db_.Exec(ctx_,
                         "INSERT INTO iam_groups (id, awsid, arn, ci_name, name, path, create_date) "
                         "VALUES ($1,$2,$3,$4,$5,$6,$7)",
                         g.ID, g.AWSID, g.Arn, g.CiName, g.Name, g.Path, g.CreateDate));
    for (const auto& m : members) {
      ASSERT_TRUE(db_.Exec(ctx_, "INSERT INTO iam_group_members (group_id, user_id) VALUES ($1,$2)", g.ID, UserID(m)));
    }
    // An empty document means no inline policy, as for a group that only has an attached one. The
    // policy name is always 'gp', and the size is a fixed 1 rather than the document's length.
    if (!inlineDoc.empty()) {
      ASSERT_TRUE(db_.Exec(ctx_, "INSERT INTO iam_group_policies (group_id, name, policy, size) VALUES ($1,'gp',$2,1)",
                           g.ID, *models::PolicyJSON(*models::ParseIdentityPolicy(inlineDoc))));
    }
    if (attached) {
      ASSERT_TRUE(db_.Exec(ctx_, "INSERT INTO iam_managed_policy_groups (policy_id, group_id) VALUES ($1,$2)",
                           *attached, g.ID));
    }
  }
  void PutBucket(const std::string& bucket, const std::string& doc) {
    auto parsed = vorerero::policy::ParsePolicyDocument(doc, bucket);
    ASSERT_TRUE(parsed.policy && !parsed.err) << parsed.err.Message();
    // PutBucketPolicy returns an error that is true on failure, so false is success here.
    ASSERT_FALSE(PutBucketPolicy(ctx_, bucket, *parsed.policy));
  }
};

// Creates one user for each rule of the decision, then runs a table of requests against them.
// Every request goes through the whole path, from finding the caller to the last policy.
TEST_F(DecisionTest, RequestsOfKnownCallers) {
  const User alice = MakeUser("alice", {kAllowAllS3});
  const User bob = MakeUser("bob");
  const User dave = MakeUser("dave", {kAllowAllS3});
  // dave's policy would allow all of S3, so a refusal by his key can only come from the key's
  // status.
  ASSERT_EQ(UpdateAccessKey(ctx_, admin_, dave.KeyID, "Inactive", "dave"), 0);
  const User erin = MakeUser("erin", {kAllowAllS3});
  // erin's own policy allows all of S3, and the group denies one action of it: s3:DeleteObject
  // must be refused and s3:GetObject still allowed.
  Group("auditors", {"erin"}, statement("Deny", "s3:DeleteObject", "arn:aws:s3:::*"));
  const User frank = MakeUser("frank");
  // frank has no policy of his own. The bucket policy names his ARN, so the allow depends on the
  // evaluation passing the user's ARN and not the key id as the account.
  PutBucket(
      "shared",
      R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":{"AWS":["arn:aws:iam::vorerero:user/frank"]},"Action":["s3:GetObject"],"Resource":["arn:aws:s3:::shared/*"]}]})");
  const User gina = MakeUser("gina", {kAllowAllS3});
  // Serves as the boundary of gina, who also has an allow on all of S3, and of lena, who has no
  // identity policy at all.
  UUID onlyGet = ManagedPolicy("only-get", {statement("Allow", "s3:GetObject", "arn:aws:s3:::*")}, 1);
  ASSERT_TRUE(db_.Exec(ctx_, "INSERT INTO iam_permissions_boundary (user_id, policy_id) VALUES ($1,$2)", UserID("gina"),
                       onlyGet));
  const User hank = MakeUser("hank");
  // v1 allows s3:ListBucket and is the default, v2 allows s3:GetObject and is not. Only v1 may
  // count, both for hank, who has the policy attached, and for ivy, who gets it through a group.
  UUID versions = ManagedPolicy(
      "versions",
      {statement("Allow", "s3:ListBucket", "arn:aws:s3:::*"), statement("Allow", "s3:GetObject", "arn:aws:s3:::*")}, 1);
  ASSERT_TRUE(db_.Exec(ctx_, "INSERT INTO iam_managed_policy_users (policy_id, user_id) VALUES ($1,$2)", versions,
                       UserID("hank")));
  const User ivy = MakeUser("ivy");
  Group("readers", {"ivy"}, "", versions);
  // A bucket policy allows kate and lena and denies mike: kate's own deny,
  // lena's boundary and the bucket's deny still refuse.
  const User kate = MakeUser("kate", {statement("Deny", "s3:GetObject", "arn:aws:s3:::*")});
  const User lena = MakeUser("lena");
  ASSERT_TRUE(db_.Exec(ctx_, "INSERT INTO iam_permissions_boundary (user_id, policy_id) VALUES ($1,$2)", UserID("lena"),
                       onlyGet));
  const User mike = MakeUser("mike", {kAllowAllS3});
  // The policy allows kate and lena both get and put. kate's own deny takes away get, and lena's
  // boundary takes away put, so each keeps exactly one of the two.
  PutBucket(
      "guarded",
      R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":{"AWS":["arn:aws:iam::vorerero:user/kate","arn:aws:iam::vorerero:user/lena"]},"Action":["s3:GetObject","s3:PutObject"],"Resource":["arn:aws:s3:::guarded/*"]},{"Effect":"Deny","Principal":{"AWS":["arn:aws:iam::vorerero:user/mike"]},"Action":["s3:GetObject"],"Resource":["arn:aws:s3:::guarded/*"]}]})");
  auto admin = CreateAdministratorCredentials();
  ASSERT_TRUE(admin) << admin.error().Message();
  // The administrator's key is used twice: active in the table, where it passes without any
  // policy, and inactive after it.
  const std::string adminKey = admin->Handle->FirstActiveKey().first->AccessKeyID();

  // A case sets either key or userName, which selects the look-up by access key or by name.
  struct Case {
    std::string what;
    std::string key, userName, action, bucket;
    bool allowed;
  } cases[] = {
      {"administrator by name, an action no policy names", "", "admin", "s3:PutBucketTagging", "any", true},
      {"administrator by key", adminKey, "", "iam:DeleteUser", "", true},
      {"inline allow", alice.KeyID, "", "s3:GetObject", "b", true},
      {"no policies at all", bob.KeyID, "", "s3:GetObject", "b", false},
      {"inactive key", dave.KeyID, "", "s3:GetObject", "b", false},
      {"named caller whose keys are all inactive", "", "dave", "s3:GetObject", "b", true},
      {"unknown key", "AIKA0000000000000000", "", "s3:GetObject", "b", false},
      {"group deny beats own allow", erin.KeyID, "", "s3:DeleteObject", "b", false},
      {"own allow beside a group deny of another action", erin.KeyID, "", "s3:GetObject", "b", true},
      {"bucket policy names the user's ARN", frank.KeyID, "", "s3:GetObject", "shared", true},
      {"bucket policy of another bucket", frank.KeyID, "", "s3:GetObject", "other", false},
      {"boundary allows", gina.KeyID, "", "s3:GetObject", "b", true},
      {"boundary does not mention the action", gina.KeyID, "", "s3:PutObject", "b", false},
      {"default version of an attached policy", hank.KeyID, "", "s3:ListBucket", "b", true},
      {"non-default version changes nothing", hank.KeyID, "", "s3:GetObject", "b", false},
      {"policy attached to the user's group", ivy.KeyID, "", "s3:ListBucket", "b", true},
      {"own deny beats a bucket-policy allow", kate.KeyID, "", "s3:GetObject", "guarded", false},
      {"bucket-policy allow without any identity policy", kate.KeyID, "", "s3:PutObject", "guarded", true},
      {"boundary refuses what the bucket policy allows", lena.KeyID, "", "s3:PutObject", "guarded", false},
      {"bucket-policy allow inside the boundary", lena.KeyID, "", "s3:GetObject", "guarded", true},
      {"bucket-policy deny beats an own allow", mike.KeyID, "", "s3:GetObject", "guarded", false},
      {"own allow where no bucket policy denies", mike.KeyID, "", "s3:GetObject", "b", true},
  };
  for (const auto& c : cases) {
    iam::policy::Args a;
    a.AccountName = c.key;
    a.Action = c.action;
    a.BucketName = c.bucket;
    a.ObjectName = c.bucket.empty() ? "" : "k";
    // IamArgs is left unset for key callers, which sends iamAllows to the access key look-up.
    if (!c.userName.empty()) a.IamArgs = iam::policy::IAMArgs{.UserName = c.userName};
    EXPECT_EQ(IsAllowed(ctx_, a), c.allowed) << c.what;
  }

  // The administrator's own key, once inactive, is refused too.
  ASSERT_TRUE(db_.Exec(ctx_, "UPDATE iam_access_keys SET status = 'Inactive' WHERE id = $1", adminKey));
  iam::policy::Args a;
  a.AccountName = adminKey;
  a.Action = "s3:GetObject";
  EXPECT_FALSE(IsAllowed(ctx_, a));
}

// Checks the log for two refusals: a caller that cannot be found, and a known caller whom no
// policy allows.
TEST_F(DecisionTest, LogLinesNameTheReason) {
  const User bob = MakeUser("bob");
  iam::policy::Args a;
  a.AccountName = "AIKAUNKNOWN000000000";
  a.Action = "s3:GetObject";
  a.BucketName = "b";
  EXPECT_FALSE(IsAllowed(ctx_, a));
  auto deny = Logged("DENY S3 operation");
  ASSERT_EQ(deny.size(), 1u);
  // No user was found, so the decision passes an empty name and the log shows "Unknown" in its
  // place.
  EXPECT_EQ(Field(deny[0], "user"), "Unknown");
  EXPECT_EQ(Field(deny[0], "info"), "could not find information on access key AIKAUNKNOWN000000000");
  EXPECT_EQ(Field(deny[0], "error"), "There is no access key corresponding to the provide AccessKeyId parameter");
  // A denial that carries an error is logged at error level; one by policy alone goes out at info
  // level.
  EXPECT_EQ(deny[0].Level, "error");

  a.AccountName = bob.KeyID;
  // Neither an S3 nor an IAM action, so the bucket still set in the arguments is not logged.
  a.Action = "edp:PutRule";
  EXPECT_FALSE(IsAllowed(ctx_, a));
  auto edp = Logged("DENY EDP operation");
  ASSERT_EQ(edp.size(), 1u);
  EXPECT_EQ(Field(edp[0], "info"), "No matching policies allowing the action were found");
  std::vector<std::string> keys;
  for (const auto& f : edp[0].Fields) keys.push_back(f.Key);
  // Compares the keys in order and in full, which also shows that a denial without an error has no
  // "error" field.
  EXPECT_EQ(keys, (std::vector<std::string>{"user", "action", "info"}));
}

TEST_F(DecisionTest, IAMRequestsNameTheirEntityAndBoundariesExplainRefusals) {
  // Allowed on the users under /div/ only: listings name the prefix, reads
  // the user's own path and name.
  const User lister = MakeUser(
      "lister",
      {R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":["iam:ListUsers","iam:GetUser"],"Resource":["arn:aws:iam::vorerero:user/div/*"]}]})"});
  ASSERT_EQ(CreateUser(ctx_, admin_, "/div/", "", {}, "inside").Code, 0);
  ASSERT_EQ(CreateUser(ctx_, admin_, "/other/", "", {}, "outside").Code, 0);
  // A listing has no single user to name, so the prefix becomes the resource path "user/div/" and
  // the name stays empty.
  EXPECT_EQ(ListUsers(ctx_, lister.Auth(), "", 0, "/div/").Code, 0);
  EXPECT_EQ(ListUsers(ctx_, lister.Auth(), "", 0, "/other/").Code, 164);
  EXPECT_EQ(GetUser(ctx_, lister.Auth(), "inside").Code, 0);
  EXPECT_EQ(GetUser(ctx_, lister.Auth(), "outside").Code, 164);
  auto allow = Logged("ALLOW IAM operation");
  ASSERT_FALSE(allow.empty());
  // The last allowed request is the GetUser on "inside": the refused calls wrote DENY lines, and
  // the administrator's CreateUser calls came earlier. The path is the type "user" joined to the
  // user's path "/div/".
  EXPECT_EQ(Field(allow.back(), "resource path"), "user/div/");
  EXPECT_EQ(Field(allow.back(), "resource name"), "inside");

  // A boundary that names the action but cannot grant it says so.
  const User bounded = MakeUser("bounded", {kAllowAllS3});
  // The boundary's only statement needs aws:SecureTransport to be true. Without that value the
  // statement still matches by action and resource but allows nothing, which is the case that logs
  // "not explicitly allowed".
  UUID secureOnly = ManagedPolicy(
      "secure-only",
      {R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":["s3:GetObject"],"Resource":["arn:aws:s3:::*"],"Condition":{"Bool":{"aws:SecureTransport":["true"]}}}]})"},
      1);
  ASSERT_TRUE(db_.Exec(ctx_, "INSERT INTO iam_permissions_boundary (user_id, policy_id) VALUES ($1,$2)",
                       UserID("bounded"), secureOnly));
  iam::policy::Args a;
  a.AccountName = bounded.KeyID;
  a.Action = "s3:GetObject";
  a.BucketName = "b";
  a.ObjectName = "k";
  EXPECT_FALSE(IsAllowed(ctx_, a));
  auto deny = Logged("DENY S3 operation");
  ASSERT_FALSE(deny.empty());
  EXPECT_EQ(
      Field(deny.back(), "info"),
      "not explicitly allowed by user permissions boundary policy with arn arn:aws:iam::vorerero:policy/secure-only");
  // The condition value is given without the "aws:" prefix that the policy uses. With it the
  // boundary lets the request through, and the user's own policy grants it.
  a.ConditionValues["SecureTransport"] = {"true"};
  EXPECT_TRUE(IsAllowed(ctx_, a));
}

// Requests without an IAM user: the bucket policy decides, and the owner flag fills in where the
// policy is silent or there is none. For "pub", PutObject is allowed to the owner though the
// policy names only GetObject.
TEST_F(DecisionTest, AnonymousRequestsFollowTheBucketPolicyOrTheOwnerFlag) {
  PutBucket(
      "pub",
      R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":{"AWS":["*"]},"Action":["s3:GetObject"],"Resource":["arn:aws:s3:::pub/*"]}]})");
  struct Case {
    std::string bucket, action;
    bool owner, allowed;
  } cases[] = {
      {"pub", "s3:GetObject", false, true},     {"pub", "s3:PutObject", false, false},
      {"pub", "s3:PutObject", true, true},      {"nopolicy", "s3:GetObject", false, false},
      {"nopolicy", "s3:GetObject", true, true},
  };
  for (const auto& c : cases) {
    vorerero::policy::Args a;
    a.Action = c.action;
    a.BucketName = c.bucket;
    a.ObjectName = "k";
    a.IsOwner = c.owner;
    EXPECT_EQ(IsS3Allowed(ctx_, a), c.allowed) << c.bucket << " " << c.action << " owner " << c.owner;
  }
  // isS3Allowed has no service to log through, so even the allowed cases leave no line.
  EXPECT_TRUE(Logged("S3 service ALLOW").empty());
}

// A stored policy that cannot be read allows nothing, and its failure is
// told from a refusal; only the owner may still replace or remove it.
TEST_F(DecisionTest, APolicyThatCannotBeReadAllowsOnlyItsOwnersFix) {
  // Stored as a valid policy first, so that the row exists; the update below then replaces its
  // text with an action the parser does not know.
  PutBucket(
      "broken",
      R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":{"AWS":["*"]},"Action":["s3:GetObject"],"Resource":["arn:aws:s3:::broken/*"]}]})");
  // A document a later build wrote, or a damaged row.
  ASSERT_TRUE(
      db_.Exec(ctx_,
               "UPDATE iam_bucket_based_policies SET policy = "
               R"('{"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":"*",)"
               R"("Action":["s3:NoSuchAction"],"Resource":["arn:aws:s3:::broken/*"]}]}' WHERE bucket = 'broken')"));
  // decided means that the answer is a value and is true. The other cases must come back as an
  // error, not as false. Reading the policy is no exception for the owner: s3:GetBucketPolicy
  // fails like any other action.
  struct Case {
    std::string action;
    bool owner;
    bool decided;  // else: the decision failed
  } cases[] = {
      {"s3:PutBucketPolicy", true, true},  {"s3:DeleteBucketPolicy", true, true}, {"s3:GetObject", true, false},
      {"s3:GetBucketPolicy", true, false}, {"s3:PutBucketPolicy", false, false},  {"s3:GetObject", false, false},
  };
  for (const auto& c : cases) {
    vorerero::policy::Args a;
    a.Action = c.action;
    a.BucketName = "broken";
    a.IsOwner = c.owner;
    // DecideS3 returns a Result, which is what lets the test tell a refusal from a decision that
    // could not be made.
    Result<bool> got = DecideS3(ctx_, a);
    if (c.decided) {
      ASSERT_TRUE(got.has_value()) << c.action << " owner " << c.owner << ": " << got.error().Message();
      EXPECT_TRUE(*got) << c.action;
    } else {
      EXPECT_FALSE(got.has_value()) << c.action << " owner " << c.owner << ": a policy that cannot be read decided";
    }
  }
}

// Uses no fixture and no database. The service is reset first, because an earlier test in the same
// process may have started one.
TEST(NotStarted, EveryEntryRefuses) {
  ResetServiceForTest();
  iam::policy::Args a;
  a.Action = "s3:GetObject";
  vorerero::policy::Args s3;
  // An owner would be allowed on a bucket without a policy, so a refusal here comes from the
  // service not being started.
  s3.IsOwner = true;
  EXPECT_FALSE(IsAllowed(Context::Background(), a));
  EXPECT_FALSE(IamAllows(Context::Background(), a));
  EXPECT_FALSE(IsS3Allowed(Context::Background(), s3));
  auto k = GetAccessKeyUser(Context::Background(), "AIKA0000000000000000");
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().Message(), "[503: ServiceUnavailable] IAM Service is not available\n");
  EXPECT_EQ(GetUserHandleByName(Context::Background(), "admin").second, 174);
  EXPECT_EQ(CreateUser(Context::Background(), {}, "", "", {}, "").Code, 174);
  EXPECT_EQ(DeleteAccessKey(Context::Background(), {}, "", ""), 174);
  vorerero::policy::Policy p;
  EXPECT_EQ(PutBucketPolicy(Context::Background(), "b", p).Message(), CodeText(174));
  EXPECT_EQ(GetBucketPolicy(Context::Background(), "b").error().Message(), "IAM Service is not available");
  // Has no result to check; the call only has to return without a started service.
  OnBucketDeleted("b");
}

}  // namespace
}  // namespace vorerero::iamsys::testing
