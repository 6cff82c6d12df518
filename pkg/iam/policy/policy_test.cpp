/*
 * Checks identity policies from document text to decision. Small helpers turn JSON into a policy
 * and build the arguments of S3 and IAM requests, and the tests feed tables of such pairs through
 * them. They pin the exact error texts, the normalised written form, the decisions for each action
 * family, and where answers agree with or depart from AWS.
 */
#include "pkg/iam/policy/policy.h"

#include <gtest/gtest.h>

namespace vorerero::iam::policy {
namespace {

// The expectation does not stop the test: when the document is refused, the caller goes on with an
// empty policy, and the message shows which document it was.
Policy read(std::string_view json) {
  Policy p;
  Error err = p.UnmarshalText(json);
  EXPECT_FALSE(err) << err.Message() << " in " << json;
  return p;
}

// Condition values are keyed without the "aws:" prefix that policies write: the policy says
// aws:SourceIp, the request carries SourceIp.
Args s3(std::string action, std::string bucket, std::string object,
        vorerero::policy::condition::ConditionValues v = {}) {
  Args a;
  a.Action = std::move(action);
  a.BucketName = std::move(bucket);
  a.ObjectName = std::move(object);
  a.ConditionValues = std::move(v);
  return a;
}

// Bucket and object stay empty, since an IAM action is matched by path and name only:
// "user/division/" and "Bob" are compared with patterns below arn:aws:iam::vorerero:.
Args iam(std::string action, std::string path, std::string name) {
  Args a;
  a.Action = std::move(action);
  a.IamArgs = IAMArgs{.ResourceName = std::move(name), .ResourcePath = std::move(path)};
  return a;
}

TEST(IdentityPolicy, ReadErrors) {
  struct Case {
    std::string json, error;
  };
  // Messages are compared whole, so rewording an error breaks a row. Leaving out Version is
  // accepted, which is why rows without it reach later checks. An empty Action list is refused
  // while the set is read, but an empty Resource list only by Statement::Validate, hence the
  // different wording. For ["b","a"] the error names a, not the first one written.
  const std::vector<Case> cases = {
      {R"({"Version":"2012-10-18","Statement":[]})", "invalid version '2012-10-18'"},
      {R"({"Statement":[{"Action":"s3:GetObject","Resource":"*"}]})", "invalid Effect "},
      {R"({"Statement":[{"Effect":"Allow","Action":[],"Resource":"*"}]})", "empty action set"},
      {R"({"Statement":[{"Effect":"Allow","Action":"s3:GetObject","Resource":[]}]})", "Resource must not be empty"},
      {R"({"Statement":[{"Effect":"Allow","Action":"s3:GetObject","Resource":["arn:aws:s3:::"]}]})",
       "invalid resource format 'arn:aws:s3:::'"},
      {R"({"Statement":[{"Effect":"Allow","Action":"s3:GetObject","Resource":["arn:aws:iam::123456789012:user/a"]}]})",
       "invalid resource 'arn:aws:iam::123456789012:user/a'"},
      {R"({"Statement":[{"Effect":"Allow","Action":"s3:GetObject","Resource":["b","a"]}]})", "invalid resource 'a'"},
      {R"({"Statement":[{"Effect":"Allow","Action":"s3:GetObject","Resource":"*"},{"Effect":"Deny","Action":"s3:GetObject","Resource":"*"}]})",
       "duplicate actions [s3:GetObject], resources [*] found in statements { Allow [s3:GetObject] [*] []}, { Deny "
       "[s3:GetObject] [*] []}"},
      {R"({"Statement":{"Effect":"Allow"}})", "Statement must be an array, not object"},
  };
  for (const Case& c : cases) {
    Policy p;
    EXPECT_EQ(p.UnmarshalText(c.json).Message(), c.error) << c.json;
  }
  // Not duplicates: wildcards are not expanded, other conditions differ.
  read(
      R"({"Statement":[{"Effect":"Allow","Action":"s3:*","Resource":"*"},{"Effect":"Deny","Action":"s3:GetObject","Resource":"*"}]})");
}

TEST(IdentityPolicy, ReadsWithoutRegardToCaseIgnoringUnknownMembersAndWritesSorted) {
  // The member names differ in case from the usual spelling, Principal is unknown to identity
  // policies, and the condition operator holds no keys. All of it is accepted.
  Policy p = read(R"({"statement":[{"effect":"Allow","ACTION":["s3:PutObject","s3:GetObject"],"Principal":"*",
    "resource":"arn:aws:s3:::b/*","Condition":{"StringEquals":{}}}]})");
  // Reading and writing normalises: actions come out sorted, a single resource becomes an array,
  // the ignored Principal and the empty condition disappear, and the absent Version is written as
  // an empty string.
  EXPECT_EQ(
      p.ToString(),
      R"({"Version":"","Statement":[{"Effect":"Allow","Action":["s3:GetObject","s3:PutObject"],"Resource":["arn:aws:s3:::b/*"]}]})");
  Policy mixed = read(R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":["s3:GetObject","iam:GetUser",
    "edp:GetEventDrivenPolicy"],"Resource":["*","arn:aws:s3:::b/<x>"]}]})");
  // Angle brackets are written as unicode escapes, so the search is for the escaped form of b/<x>.
  EXPECT_NE(mixed.ToString().find("arn:aws:s3:::b/\\u003cx\\u003e"), std::string::npos);
  // Unlike a bucket policy, a repeated member keeps its last value.
  Policy repeated = read(R"({"Statement":[{"Effect":"Allow","Action":"s3:GetObject","action":"s3:PutObject",
    "Resource":"arn:aws:s3:::a/*","Resource":"arn:aws:s3:::b/*"}]})");
  // "Action" and "action" are the same member because case is ignored, so s3:PutObject, read last,
  // replaces s3:GetObject; the second Resource replaces the first likewise.
  EXPECT_EQ(
      repeated.ToString(),
      R"({"Version":"","Statement":[{"Effect":"Allow","Action":["s3:PutObject"],"Resource":["arn:aws:s3:::b/*"]}]})");
  // A wildcard is accepted even in an unknown family, while a full name must be listed with its
  // exact case.
  EXPECT_TRUE(IsValidAction("x:*"));
  EXPECT_TRUE(IsValidAction("iam:GetUser"));
  EXPECT_FALSE(IsValidAction("iam:getuser"));
}

TEST(IdentityPolicy, DecisionMatrix) {
  // The order matters to the checks after the table, which pick the edp statement by its index 2.
  Policy p = read(R"({"Version":"2012-10-17","Statement":[
    {"Effect":"Allow","Action":"s3:*","Resource":"arn:aws:s3:::home/${aws:username}/*"},
    {"Effect":"Allow","Action":"iam:*User*","Resource":"arn:aws:iam::vorerero:user/division/*"},
    {"Effect":"Allow","Action":"edp:GetEventDrivenPolicy","Resource":"arn:aws:s3:::b"},
    {"Effect":"Deny","Action":"s3:DeleteObject","Resource":"*"},
    {"Effect":"Allow","Action":"s3:GetObject","Resource":"arn:aws:s3:::*","Condition":{"IpAddress":{"aws:SourceIp":"10.0.0.0/8"}}}]})");
  const vorerero::policy::condition::ConditionValues alice = {{"username", {"alice"}}};
  struct Case {
    std::string name;
    Args args;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"own home", s3("s3:PutObject", "home", "alice/a/b", alice), true},
      {"other home", s3("s3:PutObject", "home", "bob/a", alice), false},
      {"user name with a star", s3("s3:PutObject", "home", "bob/a", {{"username", {"*"}}}), false},
      {"deny wins", s3("s3:DeleteObject", "home", "alice/a", alice), false},
      {"iam user in division", iam("iam:CreateUser", "user/division/", "Bob"), true},
      {"iam groups for user", iam("iam:ListGroupsForUser", "user/division/", "Bob"), true},
      {"iam user elsewhere", iam("iam:CreateUser", "user/", "Bob"), false},
      {"iam without entity",
       [] {
         // The action matches iam:*User*, so it is the missing entity alone that refuses this
         // request.
         Args a;
         a.Action = "iam:CreateUser";
         return a;
       }(),
       false},
      {"edp ignores resources",
       [] {
         // Allowed although the statement names only arn:aws:s3:::b and the request has no bucket,
         // because IsAllowed does not look at resources for edp.
         Args a;
         a.Action = "edp:GetEventDrivenPolicy";
         return a;
       }(),
       true},
      {"unknown family",
       [] {
         // Refused twice over: no Allow can apply to an unknown family, and the policy's Deny
         // counts as applying.
         Args a;
         a.Action = "vorerero:Anything";
         return a;
       }(),
       false},
      {"address inside", s3("s3:GetObject", "x", "y", {{"SourceIp", {"10.2.3.4"}}}), true},
      {"address outside", s3("s3:GetObject", "x", "y", {{"SourceIp", {"11.2.3.4"}}}), false},
      {"not an address", s3("s3:GetObject", "x", "y", {{"SourceIp", {"*"}}}), false},
      {"header cannot stand in", s3("s3:GetObject", "x", "y", {{"Sourceip", {"10.2.3.4"}}}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(p.IsAllowed(c.args), c.allowed) << c.name;

  Args edp;
  edp.Action = "edp:GetEventDrivenPolicy";
  // Asked directly, the resource test still runs for edp and fails on arn:aws:s3:::b, although the
  // same statement allowed the request in the table.
  EXPECT_FALSE(p.Statements[2].HasResourcesMatch(edp));
  Args unknown;
  unknown.Action = "x:y";
  // The only Deny names s3:DeleteObject, yet it applies to x:y, because a statement answers false
  // for an action of no known family.
  EXPECT_TRUE(p.Denies(unknown));
  EXPECT_FALSE(p.Allows(unknown));
  Args owner = s3("s3:DeleteObject", "home", "alice/a", alice);
  owner.IsOwner = true;
  // Being the owner does not get past a Deny that applies.
  EXPECT_FALSE(p.IsAllowed(owner));
  // With no statements at all the owner flag is enough. The inner braces initialise the base
  // struct, where IsOwner lives.
  EXPECT_TRUE(Policy{}.IsAllowed(Args{{.IsOwner = true}}));
}

// Examples of AWS's published policy-evaluation documentation, with the
// answer AWS gives and the answer here. Where they differ, on purpose, the
// row says why.
TEST(IdentityPolicy, AgainstPublishedAwsExamples) {
  // aws and here hold the two answers; difference stays empty when they agree and gives the reason
  // when they do not.
  struct Case {
    std::string example, policy;
    Args args;
    bool aws, here;
    std::string difference;
  };
  const std::vector<Case> cases = {
      {"Explicit deny overrides any allow",
       R"({"Statement":[{"Effect":"Allow","Action":"s3:*","Resource":"*"},{"Effect":"Deny","Action":"s3:DeleteObject","Resource":"*"}]})",
       s3("s3:DeleteObject", "b", "k"), false, false, ""},
      {"Implicit deny when no statement allows",
       R"({"Statement":[{"Effect":"Allow","Action":"s3:GetObject","Resource":"arn:aws:s3:::b/*"}]})",
       s3("s3:PutObject", "b", "k"), false, false, ""},
      {"Allows IAM users to access their own home directory in Amazon S3",
       R"({"Statement":[{"Effect":"Allow","Action":"s3:*","Resource":"arn:aws:s3:::b/home/${aws:username}/*"}]})",
       s3("s3:GetObject", "b", "home/alice/f", {{"username", {"alice"}}}), true, true, ""},
      {"Denies access to AWS based on the source IP",
       R"({"Statement":[{"Effect":"Allow","Action":"s3:*","Resource":"*"},{"Effect":"Deny","Action":"s3:*","Resource":"*",
         "Condition":{"NotIpAddress":{"aws:SourceIp":["192.0.2.0/24","203.0.113.0/24"]}}}]})",
       s3("s3:GetObject", "b", "k", {{"SourceIp", {"198.51.100.7"}}}), false, false, ""},
      {"Negated condition operator with a missing key evaluates to true",
       R"({"Statement":[{"Effect":"Allow","Action":"s3:GetObject","Resource":"*","Condition":{"StringNotEquals":{"s3:prefix":"x"}}}]})",
       s3("s3:GetObject", "b", "k"), true, true, ""},
      {"Null condition operator checks for a missing key",
       R"({"Statement":[{"Effect":"Deny","Action":"s3:*","Resource":"*","Condition":{"Null":{"aws:username":true}}},{"Effect":"Allow","Action":"s3:*","Resource":"*"}]})",
       s3("s3:GetObject", "b", "k"), false, false, ""},
      {"Deny requests that do not use TLS (aws:SecureTransport)",
       R"({"Statement":[{"Effect":"Allow","Action":"s3:*","Resource":"*"},{"Effect":"Deny","Action":"s3:*","Resource":"*","Condition":{"Bool":{"aws:SecureTransport":"FALSE"}}}]})",
       s3("s3:GetObject", "b", "k", {{"SecureTransport", {"false"}}}), false, true,
       "Bool compares the text as written: \"FALSE\" holds only for the request value \"FALSE\""},
  };
  for (const Case& c : cases) {
    Policy p = read(c.policy);
    EXPECT_EQ(p.IsAllowed(c.args), c.here) << c.example;
    // Fails both when the answers differ without a reason and when a reason is given although they
    // agree.
    EXPECT_EQ(c.aws != c.here, !c.difference.empty()) << c.example << ": a difference is recorded with its reason";
  }
  // Recorded differences beyond single decisions: a policy with two
  // statements over the same action, resource and conditions is refused
  // whatever their effects (AWS accepts it); a bucket's owner passes its
  // bucket policy unless a Deny applies (AWS grants the owner nothing
  // implicitly); the permissions boundary also limits bucket-policy allows.
  Policy dup;
  // An Error tests true when it carries a failure. Here both effects are Allow, which complements
  // the Allow and Deny pair among the read errors.
  EXPECT_TRUE(dup.UnmarshalText(
      R"({"Statement":[{"Effect":"Allow","Action":"s3:GetObject","Resource":"*"},{"Effect":"Allow","Action":"s3:GetObject","Resource":"*"}]})"));
}

}  // namespace
}  // namespace vorerero::iam::policy
