// Managed policies, their versions and their attachments.
#include <fmt/format.h>

#include <functional>

#include "pkg/iamsys/authorize.h"
#include "pkg/iamsys/console.h"
#include "pkg/iamsys/policy_operations.h"
#include "pkg/iamsys/testing/iam_fixture.h"

namespace vorerero::iamsys::testing {
namespace {

// A valid identity policy that allows one action, s3:GetObject, on every object. The attachment
// test relies on that action to see a grant appear and vanish.
constexpr std::string_view kRead =
    R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":["s3:GetObject"],"Resource":["arn:aws:s3:::*"]}]})";

class PoliciesTest : public IAMTest {
 protected:
  // Creates a policy as the administrator and returns its ARN. A failure is recorded without
  // stopping the test, and the empty ARN it then returns makes the later calls fail too.
  std::string Policy(const std::string& name, const std::string& path = "/") {
    auto p = CreatePolicy(ctx_, admin_, "", path, std::string(kRead), name);
    EXPECT_EQ(p.Code, 0) << name;
    return p.Output ? p.Output->Arn : "";
  }
};

// Runs one refused call per row against a small fixed setup, then checks that the refusals left
// nothing behind in the tables.
TEST_F(PoliciesTest, RefusalsAnswerTheirCodes) {
  const User plain = MakeUser("plain");
  MakeUser("bounded", {}, false);
  const std::string arn = Policy("admins");
  const std::string used = Policy("used");
  // The same policy becomes both boundary and attachment of one user, so that the order of the two
  // checks in DeletePolicy shows: the row below expects the boundary's 157, and only once the
  // boundary is gone does 156 appear.
  ASSERT_EQ(PutUserPermissionsBoundary(ctx_, admin_, used, "bounded"), 0);
  ASSERT_EQ(AttachUserPolicy(ctx_, admin_, used, "bounded"), 0);
  // The calls are stored as lambdas and run later, in row order, against the shared setup. The
  // first row breaks several rules at once, with path "x" and an empty document and name as well,
  // and so fixes that the description is judged first: 77, not the 83 that "x" earns in the next
  // row.
  struct Case {
    std::string what;
    std::function<APIErrorCode()> call;
    APIErrorCode code;
  } cases[] = {
      {"1001-byte description", [&] { return CreatePolicy(ctx_, admin_, std::string(1001, 'd'), "x", "", "").Code; },
       77},
      {"path without slashes", [&] { return CreatePolicy(ctx_, admin_, "", "x", std::string(kRead), "p").Code; }, 83},
      {"no name", [&] { return CreatePolicy(ctx_, admin_, "", "/a/", std::string(kRead), "").Code; }, 36},
      {"same name exactly", [&] { return CreatePolicy(ctx_, admin_, "", "/", std::string(kRead), "admins").Code; },
       181},
      {"not an identity policy",
       [&] { return CreatePolicy(ctx_, admin_, "", "/", R"({"Statement":"x"})", "bad").Code; }, 45},
      {"bad version document", [&] { return CreatePolicyVersion(ctx_, admin_, arn, "[]", true).Code; }, 45},
      {"no permission", [&] { return CreatePolicy(ctx_, plain.Auth(), "", "/", std::string(kRead), "mine").Code; },
       164},
      {"no such policy", [&] { return GetPolicy(ctx_, admin_, "arn:aws:iam::vorerero:policy/none").Code; }, 134},
      {"version id v0", [&] { return GetPolicyVersion(ctx_, admin_, arn, "v0").Code; }, 150},
      {"no such version", [&] { return GetPolicyVersion(ctx_, admin_, arn, "v9").Code; }, 162},
      {"default to a missing version", [&] { return SetDefaultPolicyVersion(ctx_, admin_, arn, "v9"); }, 162},
      {"delete the default version", [&] { return DeletePolicyVersion(ctx_, admin_, arn, "v1"); }, 165},
      {"delete a boundary", [&] { return DeletePolicy(ctx_, admin_, used); }, 157},
      {"scope in lower case", [&] { return ListPolicies(ctx_, admin_, "", 0, false, "", "", "all").Code; }, 82},
      {"unknown usage filter", [&] { return ListPolicies(ctx_, admin_, "", 0, false, "", "Other", "").Code; }, 145},
      {"attach to the administrator", [&] { return AttachUserPolicy(ctx_, admin_, arn, "admin"); }, 164},
      {"list the administrator's", [&] { return ListAttachedUserPolicies(ctx_, admin_, "", 0, "", "admin").Code; },
       164},
      {"group of an empty name", [&] { return ListAttachedGroupPolicies(ctx_, admin_, "", "", 0, "").Code; }, 22},
      {"name differs in case", [&] { return GetPolicyArn(ctx_, "ADMINS").second; }, 134},
      {"console listing without permission",
       [&] { return GetManagedPoliciesByName(ctx_, plain.Auth(), {"admins"}).Code; }, 164},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.code) << c.what;
  // Covers the two creations refused for their document and for lack of permission: neither may
  // leave a row.
  EXPECT_EQ(Count("SELECT count(*) FROM iam_managed_policies WHERE name IN ('bad', 'mine')"), 0);
  // Still 1 with only v1 created, so the refused "[]" document used up no version number.
  EXPECT_EQ(Count("SELECT next_version_number FROM iam_managed_policies WHERE name = 'admins'"), 1);
  // Taking the boundary away leaves the attachment as the remaining use, and the answer changes
  // from 157 to 156.
  ASSERT_EQ(DeleteUserPermissionsBoundary(ctx_, admin_, "bounded"), 0);
  EXPECT_EQ(DeletePolicy(ctx_, admin_, used), 156);
}

// Follows one policy through twelve version numbers, checking how they are given out, listed, made
// default and deleted.
TEST_F(PoliciesTest, VersionsNumberUpListAsTextAndOnlyTheDefaultMatters) {
  const std::string arn = Policy("versions");
  // Differs from the first policy in case alone and must be accepted. Its v1 is the single row the
  // last count expects.
  ASSERT_EQ(CreatePolicy(ctx_, admin_, "", "/", std::string(kRead), "Versions").Code, 0) << "names are exact";
  auto got = GetPolicy(ctx_, admin_, arn);
  ASSERT_EQ(got.Code, 0);
  EXPECT_EQ(got.Output->DefaultVersionID, "v1");
  EXPECT_EQ(got.Output->AttachmentCount, 0);
  // Adds v2 to v11 without making them default, so v1 stays the default and eleven versions exist.
  for (int i = 2; i <= 11; ++i) {
    auto v = CreatePolicyVersion(ctx_, admin_, arn, std::string(kRead), false);
    ASSERT_EQ(v.Code, 0);
    EXPECT_EQ(v.Output->VersionID, "v" + std::to_string(i));
  }
  auto page = ListPolicyVersions(ctx_, admin_, "", 10, arn);
  ASSERT_EQ(page.Code, 0);
  std::vector<std::string> ids;
  for (const auto& v : page.Output->Versions) ids.push_back(v.VersionID);
  // Ordered as text, so v10 and v11 come before v2. Ten of the eleven fit the page: v9 is left
  // over, and the Marker names the last version listed, v8.
  EXPECT_EQ(ids, (std::vector<std::string>{"v1", "v10", "v11", "v2", "v3", "v4", "v5", "v6", "v7", "v8"}));
  EXPECT_TRUE(page.Output->IsTruncated);
  EXPECT_EQ(page.Output->Marker, "v8");
  // Removing the highest number and then creating again must give v12: a number is not reused, so
  // an old version id cannot come to mean another document.
  ASSERT_EQ(DeletePolicyVersion(ctx_, admin_, arn, "v11"), 0);
  EXPECT_EQ(CreatePolicyVersion(ctx_, admin_, arn, std::string(kRead), false).Output->VersionID, "v12");
  ASSERT_EQ(SetDefaultPolicyVersion(ctx_, admin_, arn, "v12"), 0);
  auto doc = GetPolicyVersion(ctx_, admin_, arn, "v12");
  ASSERT_EQ(doc.Code, 0);
  EXPECT_TRUE(doc.Output->IsDefaultVersion);
  EXPECT_NE(doc.Output->Document.find("s3:GetObject"), std::string::npos);
  // Refused because v1 to v10 still exist beside the default v12.
  EXPECT_EQ(DeletePolicy(ctx_, admin_, arn), 155);
  // v1 can go now that v12 is the default; the refusal table above shows the same call failing
  // while v1 held that place. With only v12 left, DeletePolicy succeeds.
  for (int i = 1; i <= 10; ++i) ASSERT_EQ(DeletePolicyVersion(ctx_, admin_, arn, "v" + std::to_string(i)), 0);
  ASSERT_EQ(DeletePolicy(ctx_, admin_, arn), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM iam_policy_versions"), 1) << "only the other policy's v1";
}

// The console's deletion: every right and every use is checked before the
// first version goes; a refusal keeps all of them.
TEST_F(PoliciesTest, DeletionWithVersionsKeepsThemAllWhenRefused) {
  // Builds a policy document around a list of quoted actions. The doubled braces are fmt's escape
  // for literal ones; the single pair inside "Action" takes the list.
  auto rights = [](std::string_view actions) {
    return fmt::format(
        R"({{"Version":"2012-10-17","Statement":[{{"Effect":"Allow","Action":[{}],"Resource":["arn:aws:iam::vorerero:policy/*"]}}]}})",
        actions);
  };
  // Each of the first two documents leaves out one part of the rights needed: this one lacks
  // "iam:DeletePolicyVersion", the next lacks the two reading actions. The third has all four.
  const std::string noVersionRight = rights(R"("iam:GetPolicy","iam:ListPolicyVersions","iam:DeletePolicy")");
  const std::string noReadRight = rights(R"("iam:DeletePolicy","iam:DeletePolicyVersion")");
  const std::string all =
      rights(R"("iam:GetPolicy","iam:ListPolicyVersions","iam:DeletePolicy","iam:DeletePolicyVersion")");
  const User noVersions = MakeUser("no-versions", {noVersionRight});
  const User noRead = MakeUser("no-read", {noReadRight});
  const User deleter = MakeUser("deleter", {all});
  MakeUser("bounded", {}, false);
  ASSERT_EQ(CreateGroup(ctx_, admin_, "users", "").Code, 0);
  // Returns a policy with three versions. Both additions are made default in turn, so v3 ends as
  // the default and v1 and v2 are the extra versions whose deletion needs its own right.
  auto versioned = [&](const std::string& name) {
    std::string arn = Policy(name);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(CreatePolicyVersion(ctx_, admin_, arn, std::string(kRead), true).Code, 0);
    return arn;
  };
  const std::string byUser = versioned("by-user");
  const std::string byGroup = versioned("by-group");
  const std::string boundary = versioned("boundary");
  const std::string free = versioned("free");
  ASSERT_EQ(AttachUserPolicy(ctx_, admin_, byUser, "bounded"), 0);
  ASSERT_EQ(AttachGroupPolicy(ctx_, admin_, "users", byGroup), 0);
  ASSERT_EQ(PutUserPermissionsBoundary(ctx_, admin_, boundary, "bounded"), 0);
  // The first three rows use the administrator, so only the use of the policy can cause the
  // refusal. The last two use a policy nobody is attached to, so only the caller's rights can.
  struct Case {
    std::string what;
    AuthParams caller;
    std::string arn;
    APIErrorCode code;
  } cases[] = {
      {"attached to a user", admin_, byUser, 156},
      {"attached to a group", admin_, byGroup, 158},
      {"a permissions boundary", admin_, boundary, 157},
      {"without the right to delete versions", noVersions.Auth(), free, 164},
      {"without the right to read the policy", noRead.Auth(), free, 164},
  };
  for (const auto& c : cases) EXPECT_EQ(DeletePolicyWithVersions(ctx_, c.caller, c.arn), c.code) << c.what;
  // Four policies of three versions make 12. A deletion that removed versions before finishing its
  // checks would lower this count.
  EXPECT_EQ(Count("SELECT count(*) FROM iam_policy_versions"), 12) << "three versions of each policy";
  // This caller holds all four rights, so the 155 comes from the extra versions and not from a
  // missing permission.
  EXPECT_EQ(DeletePolicy(ctx_, deleter.Auth(), free), 155) << "the query API's deletion keeps its refusal";
  ASSERT_EQ(DeletePolicyWithVersions(ctx_, deleter.Auth(), free), 0);
  EXPECT_EQ(GetPolicy(ctx_, admin_, free).Code, 134);
  // The three versions of the deleted policy are gone and the nine of the other policies remain.
  EXPECT_EQ(Count("SELECT count(*) FROM iam_policy_versions"), 9);
  const std::string single = Policy("single");
  // The same caller was refused on the three-version policy above; here v1 is the default and the
  // only version.
  EXPECT_EQ(DeletePolicyWithVersions(ctx_, noVersions.Auth(), single), 0) << "no other version: no version right";
}

// Attaches policies to a user and a group, and checks repeated calls, listing by path, the effect
// on access and the deletions that attachments block.
TEST_F(PoliciesTest, AttachmentsAreIdempotentAndGrant) {
  const User user = MakeUser("Reader");
  ASSERT_EQ(CreateGroup(ctx_, admin_, "readers", "").Code, 0);
  const std::string abc = Policy("abc", "/abc/");
  const std::string root = Policy("root");
  ASSERT_EQ(AttachUserPolicy(ctx_, admin_, abc, "reader"), 0);
  // The user was made as "Reader" and is attached as "reader" and "READER": user names match
  // without regard to case, and repeating the call succeeds but still leaves one row.
  ASSERT_EQ(AttachUserPolicy(ctx_, admin_, abc, "READER"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM iam_managed_policy_users"), 1);
  ASSERT_EQ(AttachGroupPolicy(ctx_, admin_, "readers", abc), 0);
  ASSERT_EQ(AttachGroupPolicy(ctx_, admin_, "readers", root), 0);
  // In an SQL LIKE pattern "_" stands for any one character, so an unescaped "/a_c/" would wrongly
  // match the policy under "/abc/".
  auto literal = ListAttachedGroupPolicies(ctx_, admin_, "readers", "", 0, "/a_c/");
  ASSERT_EQ(literal.Code, 0);
  EXPECT_TRUE(literal.Output->AttachedPoliciesOutputList.empty()) << "an underscore of a prefix is literal";
  auto listed = ListAttachedGroupPolicies(ctx_, admin_, "readers", "", 0, "/abc/");
  ASSERT_EQ(listed.Code, 0);
  EXPECT_EQ(listed.Output->AttachedPoliciesOutputList.size(), 1u);
  EXPECT_EQ(ListAttachedGroupPolicies(ctx_, admin_, "readers", "", 0, "").Output->AttachedPoliciesOutputList.size(),
            2u);
  // One user and one group: the count adds up both kinds of attachment.
  EXPECT_EQ(GetPolicy(ctx_, admin_, abc).Output->AttachmentCount, 2);

  // The request is identified by the user's key id, not by the user name.
  iam::policy::Args a;
  a.AccountName = user.KeyID;
  a.Action = "s3:GetObject";
  a.BucketName = "b";
  a.ObjectName = "k";
  // The user is not put into the group here, so the permission comes from the direct attachment
  // alone. That is why the detachment below is enough to turn the answer to false, although the
  // group keeps the same policy.
  EXPECT_TRUE(IsAllowed(ctx_, a));
  EXPECT_EQ(DeleteUser(ctx_, admin_, "reader"), 160);
  ASSERT_EQ(DetachUserPolicy(ctx_, admin_, "reader", abc), 0);
  ASSERT_EQ(DetachUserPolicy(ctx_, admin_, "reader", abc), 0) << "detaching what is not attached";
  EXPECT_FALSE(IsAllowed(ctx_, a));
  // The group still holds both policies, and it must lose them before it can be deleted.
  EXPECT_EQ(DeleteGroup(ctx_, admin_, "readers"), 142);
  // Only the group uses this policy, so the answer is the group's code, 158, rather than the
  // user's 156.
  EXPECT_EQ(DeletePolicy(ctx_, admin_, root), 158);

  // Asked for as root, abc, none: the unknown name is dropped without an error, and the answer
  // comes back with "abc" first rather than in the order of the request.
  auto byName = GetManagedPoliciesByName(ctx_, admin_, {"root", "abc", "none"});
  ASSERT_EQ(byName.Code, 0);
  ASSERT_EQ(byName.Output->size(), 2u);
  EXPECT_EQ((*byName.Output)[0].PolicyName, "abc");
  EXPECT_EQ(GetPolicyArn(ctx_, "abc").first, abc);
  // Both policies count as attached through the group alone, since the user's attachment is gone
  // by now.
  auto attached = ListPolicies(ctx_, admin_, "", 0, true, "", "", "AWS");
  ASSERT_EQ(attached.Code, 0);
  EXPECT_EQ(attached.Output->Policies.size(), 2u);
}

// Five entities use one policy, three users and two groups, and the listing must page across the
// border between the two kinds without losing or repeating one.
TEST_F(PoliciesTest, EntitiesForPolicyPageAcrossUsersAndGroups) {
  const std::string arn = Policy("shared");
  for (auto u : {"u1", "u2", "u3"}) {
    MakeUser(u, {}, false);
    ASSERT_EQ(AttachUserPolicy(ctx_, admin_, arn, u), 0);
  }
  ASSERT_EQ(PutUserPermissionsBoundary(ctx_, admin_, arn, "u1"), 0);  // still listed once
  for (auto g : {"g1", "g2"}) {
    ASSERT_EQ(CreateGroup(ctx_, admin_, g, "").Code, 0);
    ASSERT_EQ(AttachGroupPolicy(ctx_, admin_, g, arn), 0);
  }
  // Flattens a page into names, users before groups, which is the order the operation promises
  // across pages.
  auto names = [](const ListEntitiesForPolicyOutput& o) {
    std::vector<std::string> n;
    for (const auto& u : o.PolicyUsers) n.push_back(u.UserName);
    for (const auto& g : o.PolicyGroups) n.push_back(g.GroupName);
    return n;
  };
  // Pages of 2, and pages of 3 that the users fill exactly: the groups are
  // never lost.
  for (int64_t size : {2, 3}) {
    std::vector<std::string> all;
    std::string marker;
    // Follows the Marker until a page is not truncated. The limit of five pages makes a marker
    // that fails to advance end in a failed comparison instead of an endless loop.
    for (int page = 0; page < 5; ++page) {
      auto o = ListEntitiesForPolicy(ctx_, admin_, "", marker, size, "", arn, "");
      ASSERT_EQ(o.Code, 0);
      for (auto& n : names(*o.Output)) all.push_back(n);
      if (!o.Output->IsTruncated) break;
      marker = o.Output->Marker;
    }
    // With size 3 the first page can hold u1 to u3 and nothing else, so it must still report
    // truncation for g1 and g2 to be reached.
    EXPECT_EQ(all, (std::vector<std::string>{"u1", "u2", "u3", "g1", "g2"})) << "page size " << size;
  }
  // Takes a Marker that points at a user, to try it with both filters: "Group" refuses it, while
  // "User" goes on with u2.
  auto first = ListEntitiesForPolicy(ctx_, admin_, "User", "", 1, "", arn, "");
  ASSERT_EQ(first.Code, 0);
  EXPECT_EQ(ListEntitiesForPolicy(ctx_, admin_, "Group", first.Output->Marker, 1, "", arn, "").Code, 34);
  EXPECT_EQ(
      ListEntitiesForPolicy(ctx_, admin_, "User", first.Output->Marker, 1, "", arn, "").Output->PolicyUsers[0].UserName,
      "u2");
  EXPECT_EQ(ListEntitiesForPolicy(ctx_, admin_, "Role", "", 0, "", arn, "").Code, 143);
  EXPECT_EQ(ListEntitiesForPolicy(ctx_, admin_, "Group", "", 0, "", arn, "PermissionsBoundary").Code, 146);
  // "%%%" is not Base64, so the marker cannot be decoded. This has its own code, 33, apart from
  // the 34 of a readable marker that does not suit the filter.
  EXPECT_EQ(ListEntitiesForPolicy(ctx_, admin_, "", "%%%", 0, "", arn, "").Code, 33);
  // The prefix lacks its closing slash.
  EXPECT_EQ(ListEntitiesForPolicy(ctx_, admin_, "", "", 0, "/abc", arn, "").Code, 44);
  auto bounded = ListEntitiesForPolicy(ctx_, admin_, "", "", 0, "", arn, "PermissionsBoundary");
  ASSERT_EQ(bounded.Code, 0);
  // The usage filter narrows the users to u1, the one with this boundary, while the groups stay in
  // the listing.
  EXPECT_EQ(names(*bounded.Output), (std::vector<std::string>{"u1", "g1", "g2"}));
}

}  // namespace
}  // namespace vorerero::iamsys::testing
