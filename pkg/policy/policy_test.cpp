/*
 * Takes bucket policies from JSON text to a decision. Documents are put together as strings and
 * read through ParsePolicyDocument or ParseConfig. The outcome is then checked as an error
 * message, as text written back out, or as an answer from IsAllowed or Denies. Messages and output
 * are compared exactly, so wording, member order and sorting are all pinned here. The principal
 * rewrite test is the exception and builds its values directly.
 */
#include "pkg/policy/policy.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vorerero::policy {
namespace {

// Everything but the effect is spliced in as raw JSON. Callers supply the quotes themselves and
// can pass an empty array or a value of the wrong shape. The extra text lands directly after the
// resource value, so it has to begin with its own comma.
std::string stmt(std::string_view effect, std::string_view principal, std::string_view action,
                 std::string_view resource, std::string_view extra = "") {
  // Doubled braces are fmt's escape for literal ones, so the tail is two placeholders followed by
  // a single closing brace.
  return fmt::format(R"({{"Effect":"{}","Principal":{},"Action":{},"Resource":{}{}}})", effect, principal, action,
                     resource, extra);
}

// Version is written even when empty, so tests that need a document without one spell out the JSON
// by hand.
std::string doc(const std::vector<std::string>& statements, std::string_view version = "2012-10-17") {
  return fmt::format(R"({{"Version":"{}","Statement":[{}]}})", version, fmt::join(statements, ","));
}

// Raw JSON fragments, quotes included, ready to hand to stmt.
const std::string kAny = R"({"AWS":"*"})";
const std::string kGet = R"("s3:GetObject")";
const std::string kObj = R"("arn:aws:s3:::photos/*")";

// One message is expected per document, so a case that broke two rules would also pin the order in
// which the checks run.
TEST(BucketPolicy, ReadErrors) {
  struct Case {
    std::string name, json, error;
  };
  const std::vector<Case> cases = {
      {"version", doc({stmt("Allow", kAny, kGet, kObj)}, "2008-10-17"), "invalid version '2008-10-17'"},
      {"wildcard action", doc({stmt("Allow", kAny, R"("s3:*")", kObj)}), "unsupported action 's3:*'"},
      {"lower-case action", doc({stmt("Allow", kAny, R"("s3:getobject")", kObj)}), "unsupported action 's3:getobject'"},
      {"empty actions", doc({stmt("Allow", kAny, "[]", kObj)}), "empty action set"},
      {"bare ARN principal", doc({stmt("Allow", R"("arn:aws:iam::vorerero:user/a")", kGet, kObj)}),
       "invalid principal 'arn:aws:iam::vorerero:user/a'"},
      {"principal without AWS", doc({stmt("Allow", "{}", kGet, kObj)}), "invalid Principal {[]}"},
      {"no effect", doc({R"({"Principal":"*","Action":"s3:GetObject","Resource":"arn:aws:s3:::photos/*"})"}),
       "invalid Effect "},
      {"bad effect", doc({stmt("allow", kAny, kGet, kObj)}), "invalid effect 'allow'"},
      {"empty resources", doc({stmt("Allow", kAny, kGet, "[]")}), "Resource must not be empty"},
      {"prefix only", doc({stmt("Allow", kAny, kGet, R"("arn:aws:s3:::")")}),
       "invalid resource format 'arn:aws:s3:::'"},
      {"slash first", doc({stmt("Allow", kAny, kGet, R"("arn:aws:s3:::/a")")}),
       "invalid resource format 'arn:aws:s3:::/a'"},
      {"no prefix", doc({stmt("Allow", kAny, kGet, R"("photos/*")")}), "invalid resource 'photos/*'"},
      {"iam resource", doc({stmt("Allow", kAny, kGet, R"("arn:aws:iam::vorerero:user/a")")}),
       "invalid resource 'arn:aws:iam::vorerero:user/a'"},
      {"object action on bucket", doc({stmt("Allow", kAny, kGet, R"("arn:aws:s3:::photos")")}),
       "unsupported Resource found [arn:aws:s3:::photos] for action s3:GetObject"},
      {"bucket action on object", doc({stmt("Allow", kAny, R"("s3:ListBucket")", kObj)}),
       "unsupported Resource found [arn:aws:s3:::photos/*] for action s3:ListBucket"},
      {"duplicates whatever the effects", doc({stmt("Allow", kAny, kGet, kObj), stmt("Deny", kAny, kGet, kObj)}),
       "duplicate principal [*], actions [s3:GetObject], resouces [arn:aws:s3:::photos/*] found in statements "
       "{ Allow {[*]} [s3:GetObject] [arn:aws:s3:::photos/*] []}, { Deny {[*]} [s3:GetObject] [arn:aws:s3:::photos/*] "
       "[]}"},
      {"statement object", R"({"Statement":{}})", "Statement must be an array, not object"},
  };
  for (const Case& c : cases) {
    auto r = ParsePolicyDocument(c.json, "photos");
    EXPECT_EQ(r.err.Message(), c.error) << c.name;
  }
}

TEST(BucketPolicy, ReadsMembersWithoutRegardToCaseAndUnknownKeysPerReader) {
  const std::string lower = R"({"version":"2012-10-17","statement":[{"effect":"Allow","principal":"*",
    "action":"s3:GetObject","resource":"arn:aws:s3:::photos/*"}]})";
  auto r = ParsePolicyDocument(lower, "photos");
  ASSERT_FALSE(r.err) << r.err.Message();
  // Writing normalizes what was read: names get their standard spelling, the bare "*" principal
  // becomes an AWS list, single strings become arrays, and no Condition member appears when there
  // was none.
  EXPECT_EQ(
      r.policy->ToString(),
      R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":{"AWS":["*"]},"Action":["s3:GetObject"],"Resource":["arn:aws:s3:::photos/*"]}]})");

  // Case is Unicode case: the long s folds to "s".
  auto folded = ParsePolicyDocument(R"({"ſtatement":[{"Effect":"Deny","Principal":"*","Action":"s3:GetObject",
    "Resource":"arn:aws:s3:::photos/*"}]})",
                                    "photos");
  ASSERT_FALSE(folded.err) << folded.err.Message();
  // The missing error alone would prove little, because this reader ignores unknown keys. The
  // count shows that the key was really taken as Statement.
  EXPECT_EQ(folded.policy->Statements.size(), 1u);

  // The unknown member sits inside Principal, which shows that strictness reaches nested objects
  // and not just the top level.
  const std::string extra = doc({stmt("Allow", R"({"AWS":"*","Other":1})", kGet, kObj)});
  EXPECT_FALSE(ParsePolicyDocument(extra, "photos").err);
  std::istringstream in(extra);
  auto strict = ParseConfig(in, "photos");
  // An unknown member stops the decoding, so there is no policy to return, unlike the bucket
  // mismatch further down.
  EXPECT_FALSE(strict.policy);
  EXPECT_EQ(strict.err.Message(), "unknown member \"Other\" in Principal");

  std::istringstream unknownTop(R"({"Version":"2012-10-17","Statement":[],"Extra":1})");
  EXPECT_TRUE(ParseConfig(unknownTop, "photos").err);
  // The same trailing text is an error for ParsePolicyDocument, which must consume its whole
  // input.
  std::istringstream trailing(doc({stmt("Allow", kAny, kGet, kObj)}) + " trailing");
  EXPECT_FALSE(ParseConfig(trailing, "photos").err);

  auto other = ParsePolicyDocument(doc({stmt("Allow", kAny, kGet, R"("arn:aws:s3:::c/*")")}), "photos");
  EXPECT_EQ(other.err.Message(), "bucket name does not match");
  // Decoding succeeded and only the check against the bucket failed, so the caller still gets the
  // policy.
  EXPECT_TRUE(other.policy);
  // The bucket part "*" matches "photos", and a "*" there also counts as an object pattern without
  // any "/", so s3:GetObject is accepted.
  EXPECT_FALSE(ParsePolicyDocument(doc({stmt("Allow", kAny, kGet, R"("arn:aws:s3:::*")")}), "photos").err);
  // Differing effects do not keep two statements from being duplicates, as ReadErrors shows, so
  // here it is the condition that sets them apart.
  EXPECT_FALSE(ParsePolicyDocument(
                   doc({stmt("Allow", kAny, kGet, kObj),
                        stmt("Deny", kAny, kGet, kObj, R"(,"Condition":{"Bool":{"aws:SecureTransport":"false"}})")}),
                   "photos")
                   .err);
  // A statement with nothing but an effect cannot be written, since ResourceSet::MarshalJSON, for
  // one, refuses an empty set. The failure surfaces as empty text.
  Policy empty;
  empty.Statements.push_back(Statement{.Effect = kAllow});
  EXPECT_EQ(empty.ToString(), "");
  // No statements at all is writable, and an absent Version comes back as an empty string.
  EXPECT_EQ(ParsePolicyDocument(R"({"Statement":[]})", "photos").policy->ToString(),
            R"({"Version":"","Statement":[]})");
}

// Deny is used because losing one of the repeated members would quietly lift part of the denial.
// The second document varies the case of the repeated names, which arrive as separate members and
// must still be merged.
TEST(BucketPolicy, RepeatedActionAndResourceMembersMerge) {
  const std::string want =
      R"({"Version":"","Statement":[{"Effect":"Deny","Principal":{"AWS":["*"]},"Action":["s3:GetObject","s3:PutObject"],)"
      R"("Resource":["arn:aws:s3:::photos/a/*","arn:aws:s3:::photos/b/*"]}]})";
  const std::vector<std::string> docs = {
      R"({"Statement":[{"Effect":"Deny","Principal":"*","Action":"s3:GetObject","Action":["s3:PutObject"],
        "Resource":"arn:aws:s3:::photos/a/*","Resource":"arn:aws:s3:::photos/b/*"}]})",
      R"({"Statement":[{"Effect":"Deny","Principal":"*","Action":"s3:GetObject","action":"s3:PutObject",
        "Resource":"arn:aws:s3:::photos/a/*","RESOURCE":["arn:aws:s3:::photos/b/*"]}]})",
  };
  for (const std::string& d : docs) {
    auto loose = ParsePolicyDocument(d, "photos");
    ASSERT_TRUE(loose.policy) << loose.err.Message();
    EXPECT_FALSE(loose.err) << loose.err.Message();
    EXPECT_EQ(loose.policy->ToString(), want) << d;
    std::istringstream in(d);
    auto strict = ParseConfig(in, "photos");
    ASSERT_TRUE(strict.policy) << strict.err.Message();
    EXPECT_EQ(strict.policy->ToString(), want) << d;
    // The first action and resource are denied too, not only the last.
    Args a{.Action = "s3:GetObject", .BucketName = "photos", .ObjectName = "a/x"};
    EXPECT_TRUE(strict.policy->Denies(a)) << d;
  }
  // A bad action in either repetition still refuses the document.
  EXPECT_EQ(ParsePolicyDocument(R"({"Statement":[{"Effect":"Deny","Principal":"*","Action":"s3:GetObject",
    "Action":"s3:*","Resource":"arn:aws:s3:::photos/*"}]})",
                                "photos")
                .err.Message(),
            "unsupported action 's3:*'");
}

// The faults run from broken JSON, through a wrong type at the top, to wrong types deep inside a
// statement. The ten thousand nested brackets are valid JSON, so they test depth in the reader as
// well as the refusal of an array.
TEST(BucketPolicy, MalformedDocumentsAreRefusedNotFatal) {
  const std::vector<std::string> docs = {
      "",
      "{",
      "[]",
      R"("x")",
      "null",
      R"({"Statement":[1]})",
      R"({"Statement":"x"})",
      R"({"Version":5})",
      R"({"ID":[]})",
      R"({"Statement":[{"Principal":{"AWS":[1]}}]})",
      R"({"Statement":[{"Principal":{"AWS":{}}}]})",
      R"({"Statement":[{"Principal":7}]})",
      R"({"Statement":[{"Action":{"a":1}}]})",
      R"({"Statement":[{"Resource":[null]}]})",
      R"({"Statement":[{"Condition":{"StringEquals":[]}}]})",
      R"({"Statement":[{"Condition":{"StringEquals":{"s3:prefix":{}}}}]})",
      R"({"Statement":[{"Condition":{"Null":{"s3:prefix":[[1]]}}}]})",
      R"({"Statement":[{"Effect":null}]})",
      std::string(10000, '[') + std::string(10000, ']'),
      R"({"Statement":[{"Effect":"Allow","Principal":"*","Action":"s3:GetObject","Resource":"arn:aws:s3:::photos/*"}]} x)",
  };
  // The loop variable has to stay a reference: the last document is recognized below by its
  // address, which a copy would never share.
  for (const std::string& d : docs) {
    // Cutting the text to 80 characters keeps a failure on the bracket document readable.
    EXPECT_TRUE(ParsePolicyDocument(d, "photos").err) << d.substr(0, 80);
    std::istringstream in(d);
    auto strict = ParseConfig(in, "photos");
    // The stream reader stops after the first value, so only the last
    // document (trailing text) reads there.
    if (&d != &docs.back()) {
      EXPECT_TRUE(strict.err) << d.substr(0, 80);
    }
  }
}

// A matching Deny wins over everything, ownership included. Without one the owner passes, and
// anyone else needs a matching Allow.
TEST(BucketPolicy, DecisionMatrix) {
  const std::string alice = "arn:aws:iam::vorerero:user/alice";
  auto p = ParsePolicyDocument(
      doc({stmt("Allow", R"({"AWS":["arn:aws:iam::vorerero:user/a?ice"]})", R"(["s3:GetObject","s3:PutObject"])",
                R"("arn:aws:s3:::photos/home/${aws:username}/*")"),
           stmt("Deny", kAny, R"("s3:DeleteObject")", kObj),
           stmt("Allow", kAny, kGet, R"("arn:aws:s3:::photos/public/*")"),
           stmt("Deny", kAny, kGet, R"("arn:aws:s3:::photos/public/*")",
                R"(,"Condition":{"NotIpAddress":{"aws:SourceIp":"10.0.0.0/8"}})")}),
      "photos");
  ASSERT_FALSE(p.err) << p.err.Message();
  struct Case {
    std::string name, account, action, object;
    condition::ConditionValues values;
    bool owner, allowed;
  };
  const condition::ConditionValues inside = {{"SourceIp", {"10.1.1.1"}}, {"username", {"alice"}}};
  const std::vector<Case> cases = {
      {"own home", alice, "s3:GetObject", "home/alice/a.png", inside, false, true},
      {"another home", alice, "s3:GetObject", "home/bob/a.png", inside, false, false},
      {"star user name is literal",
       alice,
       "s3:GetObject",
       "home/bob/a.png",
       {{"SourceIp", {"10.1.1.1"}}, {"username", {"*"}}},
       false,
       false},
      {"no user name", alice, "s3:GetObject", "home/alice/a", {{"SourceIp", {"10.1.1.1"}}}, false, false},
      {"principal through ?", "arn:aws:iam::vorerero:user/alice", "s3:PutObject", "/home/alice/x", inside, false, true},
      {"other principal", "arn:aws:iam::vorerero:user/bob", "s3:PutObject", "home/alice/x", inside, false, false},
      {"action not listed", alice, "s3:AbortMultipartUpload", "home/alice/x", inside, false, false},
      {"deny beats owner", alice, "s3:DeleteObject", "home/alice/x", inside, true, false},
      {"owner passes", "", "s3:ListBucket", "", {}, true, true},
      {"public inside", "", "s3:GetObject", "public/x", inside, false, true},
      {"public outside denied", "", "s3:GetObject", "public/x", {{"SourceIp", {"11.0.0.1"}}}, false, false},
      {"public without address denied", "", "s3:GetObject", "public/x", {}, false, false},
      {"public with bad address denied", "", "s3:GetObject", "public/x", {{"SourceIp", {"unknown"}}}, true, false},
  };
  for (const Case& c : cases) {
    Args a{.AccountName = c.account,
           .Action = c.action,
           .BucketName = "photos",
           .ConditionValues = c.values,
           .IsOwner = c.owner,
           .ObjectName = c.object};
    EXPECT_EQ(p.policy->IsAllowed(a), c.allowed) << c.name;
  }
  // With no statements the owner is still allowed, but Allows and Denies look only for a statement
  // that applies and disregard ownership.
  Policy none;
  EXPECT_TRUE(none.IsAllowed(Args{.IsOwner = true}));
  EXPECT_FALSE(none.Allows(Args{.IsOwner = true}));
  EXPECT_FALSE(none.Denies(Args{}));
}

// An exact member is replaced. A pattern ending in "*" that covers alice stays, with bob added
// beside it. The bare "*" is left alone, and so is the "?" pattern, although "?" does match when a
// request is decided.
TEST(BucketPolicy, PrincipalRewrite) {
  const std::string alice = "arn:aws:iam::vorerero:user/alice", bob = "arn:aws:iam::vorerero:user/bob";
  struct Case {
    std::vector<std::string> members;
    bool changed;
    std::string after;
  };
  const std::vector<Case> cases = {
      {{alice}, true, "[" + bob + "]"},
      {{"*"}, false, "[*]"},
      {{"arn:aws:iam::vorerero:user/a*"}, true, "[arn:aws:iam::vorerero:user/a* " + bob + "]"},
      {{"arn:aws:iam::vorerero:user/?lice"}, false, "[arn:aws:iam::vorerero:user/?lice]"},
      {{"arn:aws:iam::vorerero:user/carol"}, false, "[arn:aws:iam::vorerero:user/carol]"},
  };
  for (const Case& c : cases) {
    Principal p;
    for (const auto& m : c.members) p.AWS.Add(m);
    EXPECT_EQ(p.Update(alice, bob), c.changed) << c.after;
    // Checked for unchanged cases too, so a false result also has to mean that the members were
    // left as they were.
    EXPECT_EQ(p.AWS.String(), c.after);
  }
}

}  // namespace
}  // namespace vorerero::policy
