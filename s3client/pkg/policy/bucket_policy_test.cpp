/*
 * Checks how statements are classified into canned policies, along with the parser, the condition
 * maps and the denial check. Most tests start from the small builders below, which produce public
 * statements for the bucket "photos", and change one property to see the verdict flip. Since any
 * canned grant needs both a bucket and an object statement, bucketRead() and objectRead() usually
 * appear as a pair.
 */
#include "s3client/pkg/policy/bucket_policy.h"

#include <gtest/gtest.h>

namespace s3client::policy {
namespace {

const std::string kBucketARN = "arn:aws:s3:::photos";
const std::string kObjectsARN = "arn:aws:s3:::photos/*";

// Conditions must be nullopt here: an empty map would already make the statement conditional and
// spoil the grants.
Statement allowAll(set::StringSet actions, set::StringSet resources) {
  return Statement{.Actions = std::move(actions),
                   .Conditions = std::nullopt,
                   .Effect = "Allow",
                   .Principal = User{.AWS = {"*"}, .CanonicalUser = {}},
                   .Resources = std::move(resources),
                   .Sid = ""};
}

// Supplies the common and read flags of the bucket, but nothing about its objects.
Statement bucketRead() { return allowAll({"s3:GetBucketLocation", "s3:ListBucket"}, {kBucketARN}); }
Statement objectRead() { return allowAll({"s3:GetObject"}, {kObjectsARN}); }

TEST(GetPoliciesTest, ClassifiesDocuments) {
  const set::StringSet writeObject{"s3:AbortMultipartUpload", "s3:DeleteObject", "s3:ListMultipartUploadParts",
                                   "s3:PutObject"};
  Statement deny = objectRead();
  deny.Effect = "Deny";
  Statement canonicalOnly = objectRead();
  // Moves the "*" from AWS to CanonicalUser, which does not count as everybody.
  canonicalOnly.Principal = User{.AWS = {}, .CanonicalUser = {"*"}};
  Statement conditional = objectRead();
  // An empty condition map is enough to void an object grant.
  conditional.Conditions = ConditionMap{};
  struct Case {
    const char* name;
    std::vector<Statement> statements;
    std::map<std::string, BucketPolicy> want;
  };
  // The less obvious rows: "s3:*" is not expanded, so it grants nothing, and a single object gives
  // "none" because GetPolicy asks about "readme.txt*", which the literal ARN does not match. Keys
  // with "none" stay in the map; without statements there are no keys.
  const Case cases[] = {
      {"public read", {bucketRead(), objectRead()}, {{"photos/*", "readonly"}}},
      {"read write",
       {allowAll({"s3:GetBucketLocation", "s3:ListBucket", "s3:ListBucketMultipartUploads"}, {kBucketARN}),
        allowAll(writeObject.Union({"s3:GetObject"}), {kObjectsARN})},
       {{"photos/*", "readwrite"}}},
      {"write only",
       {allowAll({"s3:GetBucketLocation", "s3:ListBucketMultipartUploads"}, {kBucketARN}),
        allowAll(writeObject, {kObjectsARN})},
       {{"photos/*", "writeonly"}}},
      {"object statement only", {objectRead()}, {{"photos/*", "none"}}},
      {"wildcard action",
       {allowAll({"s3:*"}, {kBucketARN}), allowAll({"s3:*"}, {kObjectsARN})},
       {{"photos/*", "none"}}},
      {"deny", {bucketRead(), deny}, {{"photos/*", "none"}}},
      {"canonical user only", {bucketRead(), canonicalOnly}, {{"photos/*", "none"}}},
      {"conditional object statement", {bucketRead(), conditional}, {{"photos/*", "none"}}},
      {"sub-prefix with star",
       {bucketRead(), allowAll({"s3:GetObject"}, {"arn:aws:s3:::photos/docs*"})},
       {{"photos/docs*", "readonly"}}},
      {"one object",
       {bucketRead(), allowAll({"s3:GetObject"}, {"arn:aws:s3:::photos/docs/readme.txt"})},
       {{"photos/docs/readme.txt", "none"}}},
      {"no statements", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetPolicies(c.statements, "photos", ""), c.want) << c.name;
  }
}

TEST(GetPolicyTest, PrefixConditionsAndResourceLengths) {
  Statement listDocs = allowAll({"s3:GetBucketLocation", "s3:ListBucket"}, {kBucketARN});
  // Lets the bucket be listed for prefix "docs" only. The condition covers the whole statement, so
  // its location grant is lost too.
  listDocs.Conditions = ConditionMap{{"StringEquals", ConditionKeyMap{{"s3:prefix", {"docs"}}}}};
  Statement readAll = allowAll({"s3:GetObject"}, {kObjectsARN});
  // Bucket read under a condition holds only for the named prefix.
  EXPECT_EQ(GetPolicy({listDocs, readAll}, "photos", "docs"), "none");  // common action is conditional too
  // Grants the location action without a condition, leaving the listing condition as the deciding
  // factor in the next three checks.
  Statement common = allowAll({"s3:GetBucketLocation"}, {kBucketARN});
  EXPECT_EQ(GetPolicy({common, listDocs, readAll}, "photos", "docs"), "readonly");
  // With an empty prefix a conditional listing is never counted, whatever its values.
  EXPECT_EQ(GetPolicy({common, listDocs, readAll}, "photos", ""), "none");
  EXPECT_EQ(GetPolicy({common, listDocs, readAll}, "photos", "img"), "none");

  // A longer matching resource replaces a shorter one's flags, in either order.
  Statement denyDocsRead = allowAll({"s3:PutObject"}, {"arn:aws:s3:::photos/docs*"});
  EXPECT_EQ(GetPolicy({bucketRead(), readAll, denyDocsRead}, "photos", "docs"), "none");
  EXPECT_EQ(GetPolicy({bucketRead(), denyDocsRead, readAll}, "photos", "docs"), "none");
  // Equal lengths combine.
  Statement readAgain = allowAll({"s3:ListBucket"}, {kObjectsARN});
  // readAgain has no object action and so no flags. Its resource is as long as that of readAll,
  // and the OR keeps the read grant.
  EXPECT_EQ(GetPolicy({bucketRead(), readAgain, readAll}, "photos", ""), "readonly");
}

TEST(ResourceMatchTest, Patterns) {
  struct Case {
    const char* pattern;
    const char* resource;
    bool want;
  };
  // The empty pattern matches only the empty resource. "a*c" against "abcd" fails because the text
  // after the last star must end the resource.
  const Case cases[] = {
      {"", "", true},        {"", "a", false},        {"*", "anything", true}, {"abc", "abc", true},
      {"abc", "abd", false}, {"ab*b*c", "abc", true},  // middle part sought from the start
      {"a*c", "abbc", true}, {"a*c", "abcd", false},  {"a*", "ab", true},      {"x*", "ab", false},
  };
  for (const Case& c : cases) EXPECT_EQ(resourceMatch(c.pattern, c.resource), c.want) << c.pattern << " " << c.resource;
}

TEST(UserTest, PrincipalForms) {
  User star, object;
  // A false Error means success; the string "*" must give the same AWS set as the object form.
  ASSERT_FALSE(star.UnmarshalJSON(R"("*")"));
  ASSERT_FALSE(object.UnmarshalJSON(R"({"AWS":"*"})"));
  EXPECT_EQ(star.AWS, object.AWS);
  EXPECT_EQ(GetPolicies({bucketRead(), objectRead()}, "photos", "").at("photos/*"), "readonly");
  User other;
  EXPECT_EQ(other.UnmarshalJSON(R"("someone")").Message(), "unrecognized Principal field");
  // A number is neither an object nor a string, so it is an error.
  EXPECT_TRUE(other.UnmarshalJSON("3"));
}

// "Resource" is a plain string and "Action" a list; both forms are read. The empty "Condition"
// must come back as present, since that is what makes the statement conditional.
TEST(ParseBucketAccessPolicyTest, ReadsDocumentAndConditions) {
  auto p = ParseBucketAccessPolicy(R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":"*",
      "Action":["s3:GetObject"],"Resource":"arn:aws:s3:::photos/*","Condition":{}}]})");
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_EQ(p->Statements.size(), 1u);
  EXPECT_TRUE(p->Statements[0].Conditions.has_value());
  EXPECT_TRUE(p->Statements[0].Principal.AWS.Contains("*"));
  EXPECT_FALSE(ParseBucketAccessPolicy("[1]"));
}

TEST(ConditionMapTest, AddRemoveMerge) {
  ConditionKeyMap m;
  m.Add("s3:prefix", {"a"});
  m.Add("s3:prefix", {"b"});
  EXPECT_EQ(m.at("s3:prefix"), (set::StringSet{"a", "b"}));
  const set::StringSet a{"a"};
  // Takes "a" out of the set {a, b}; the key stays as long as a value is left.
  m.Remove("s3:prefix", &a);
  EXPECT_EQ(m.at("s3:prefix"), (set::StringSet{"b"}));
  m.Remove("s3:prefix", nullptr);  // not empty: stays
  EXPECT_TRUE(m.contains("s3:prefix"));
  const set::StringSet b{"b"};
  // Removing the last value must drop the key itself.
  m.Remove("s3:prefix", &b);
  EXPECT_FALSE(m.contains("s3:prefix"));

  ConditionMap cm;
  cm.Add("StringEquals", ConditionKeyMap{{"k", {"1"}}});
  // Adding to an operator that exists merges key by key: "k" collects both values and "j" is new.
  cm.Add("StringEquals", ConditionKeyMap{{"k", {"2"}}, {"j", {"3"}}});
  EXPECT_EQ(cm.at("StringEquals").at("k"), (set::StringSet{"1", "2"}));
  EXPECT_EQ(cm.at("StringEquals").at("j"), (set::StringSet{"3"}));
}

// A single denial among grants is enough, on the bucket or on its objects.
TEST(DeniesOnBucketTest, AnyDenyOnTheBucketOrItsObjects) {
  Statement deny = objectRead();
  deny.Effect = "Deny";
  EXPECT_TRUE(DeniesOnBucket({bucketRead(), objectRead(), deny}, "photos"));
  Statement denyBucket = bucketRead();
  denyBucket.Effect = "Deny";
  EXPECT_TRUE(DeniesOnBucket({denyBucket}, "photos"));
  EXPECT_FALSE(DeniesOnBucket({bucketRead(), objectRead()}, "photos"));
  Statement elsewhere = deny;
  // A denial on another bucket must not count.
  elsewhere.Resources = {"arn:aws:s3:::other/*"};
  EXPECT_FALSE(DeniesOnBucket({elsewhere}, "photos"));
  // Wildcard bucket parts reach this bucket's objects too.
  for (const char* r : {"arn:aws:s3:::*/secret.txt", "arn:aws:s3:::ph?tos/private/*", "arn:aws:s3:::pho*/a"}) {
    // In "ph?tos" the bucket part is read as "ph*tos", which matches "photos"; the object part
    // after the slash plays no role.
    Statement wild = deny;
    wild.Resources = {r};
    EXPECT_TRUE(DeniesOnBucket({bucketRead(), objectRead(), wild}, "photos")) << r;
  }
  Statement otherWild = deny;
  // The wildcard alone is not enough: "oth*" does not match "photos".
  otherWild.Resources = {"arn:aws:s3:::oth*/secret"};
  EXPECT_FALSE(DeniesOnBucket({otherWild}, "photos"));
}

}  // namespace
}  // namespace s3client::policy
