// Group operations: refusals with their codes, members' pages, inline
// policy limits and membership.
#include <functional>

#include "pkg/iamsys/testing/iam_fixture.h"

namespace vorerero::iamsys::testing {
namespace {

// The context, the administrator's credentials and the helpers come from the fixture; the class
// only gives these tests their own suite name.
class GroupsTest : public IAMTest {};

// The cases share one state: group "admins" with member "ann". Each call is refused, so none
// disturbs the next, and they run only in the loop at the end.
TEST_F(GroupsTest, RefusalsAnswerTheirCodes) {
  const User plain = MakeUser("plain");
  // Allowed every IAM action, but on groups only. This gets the caller past membership's first
  // check, so that the refusal comes from the one on the user.
  const User groupsOnly = MakeUser(
      "groupsonly",
      {R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":["iam:*"],"Resource":["arn:aws:iam::vorerero:group/*"]}]})"});
  MakeUser("ann", {}, false);
  ASSERT_EQ(CreateGroup(ctx_, admin_, "admins", "").Code, 0);
  // The membership is what makes both DeleteGroup and DeleteUser refuse below, with 17 and 161.
  ASSERT_EQ(AddUserToGroup(ctx_, admin_, "admins", "ann"), 0);
  const std::string s129(129, 'g');
  struct Case {
    std::string what;
    std::function<APIErrorCode()> call;
    APIErrorCode code;
  } cases[] = {
      {"empty group name", [&] { return CreateGroup(ctx_, admin_, "", "").Code; }, 14},
      {"129-byte group name", [&] { return CreateGroup(ctx_, admin_, s129, "").Code; }, 16},
      {"group name with a blank", [&] { return CreateGroup(ctx_, admin_, "a b", "").Code; }, 18},
      {"name taken in another case", [&] { return CreateGroup(ctx_, admin_, "Admins", "").Code; }, 24},
      {"no permission", [&] { return CreateGroup(ctx_, plain.Auth(), "g", "").Code; }, 164},
      {"no such group", [&] { return GetGroup(ctx_, admin_, "none", "", 0).Code; }, 22},
      {"delete a group with members", [&] { return DeleteGroup(ctx_, admin_, "admins"); }, 17},
      {"administrator as member", [&] { return AddUserToGroup(ctx_, admin_, "admins", "admin"); }, 164},
      {"allowed on the group, not on the user",
       [&] { return AddUserToGroup(ctx_, groupsOnly.Auth(), "admins", "ann"); }, 164},
      {"no such user", [&] { return AddUserToGroup(ctx_, admin_, "admins", "nobody"); }, 21},
      {"malformed group policy", [&] { return PutGroupPolicy(ctx_, admin_, "admins", "{", "p"); }, 45},
      {"no such group policy", [&] { return GetGroupPolicy(ctx_, admin_, "admins", "none").Code; }, 51},
      {"delete no such group policy", [&] { return DeleteGroupPolicy(ctx_, admin_, "admins", "none"); }, 2},
      {"user in a group cannot go", [&] { return DeleteUser(ctx_, admin_, "ann"); }, 161},
      {"listing the policies of no such group", [&] { return ListGroupPolicies(ctx_, admin_, "", 0, "x").Code; }, 22},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.code) << c.what;
}

// One sequence in which later steps depend on earlier ones: the members, policy and renamed group
// made here are used to the end.
TEST_F(GroupsTest, MembersPoliciesAndRenames) {
  ASSERT_EQ(CreateGroup(ctx_, admin_, "team", "/eng/").Code, 0);
  // Added out of order, so that the pages below show the sorting and not the order of insertion.
  for (auto n : {"Cid", "Ann", "Bob"}) {
    MakeUser(n, {}, false);
    ASSERT_EQ(AddUserToGroup(ctx_, admin_, "team", n), 0);
  }
  ASSERT_EQ(AddUserToGroup(ctx_, admin_, "TEAM", "ann"), 0) << "a second add changes nothing";
  EXPECT_EQ(Count("SELECT count(*) FROM iam_group_members"), 3);
  // Two of three members: Ann and Bob fill the page, and Cid, read as the extra row, sets
  // IsTruncated.
  auto page = GetGroup(ctx_, admin_, "team", "", 2);
  ASSERT_EQ(page.Code, 0);
  ASSERT_EQ(page.Output->Members.Users.size(), 2u);
  EXPECT_EQ(page.Output->Members.Users[1].UserName, "Bob");
  EXPECT_TRUE(page.Output->Members.IsTruncated);
  EXPECT_EQ(page.Output->Members.Marker, "Bob");
  // The first page's marker fed back in; only Cid sorts after it.
  auto rest = GetGroup(ctx_, admin_, "team", "Bob", 2);
  ASSERT_EQ(rest.Code, 0);
  ASSERT_EQ(rest.Output->Members.Users.size(), 1u);
  EXPECT_FALSE(rest.Output->Members.IsTruncated);

  auto groups = ListGroupsForUser(ctx_, admin_, "", 0, "ann");
  ASSERT_EQ(groups.Code, 0);
  ASSERT_EQ(groups.Output->Groups.size(), 1u);
  // The path stands between "group" and the name, with its slashes serving as separators.
  EXPECT_EQ(groups.Output->Groups[0].Arn, "arn:aws:iam::vorerero:group/eng/team");

  // Inline policies up to exactly 5120 bytes.
  const std::string doc(kAllowAllS3);
  // Blanks after the JSON text leave it valid and bring it to the limit exactly.
  const std::string fill = doc + std::string(5120 - doc.size(), ' ');
  ASSERT_EQ(PutGroupPolicy(ctx_, admin_, "team", fill, "big"), 0);
  // "big" already uses all 5120 bytes, so even a short second policy is refused.
  EXPECT_EQ(PutGroupPolicy(ctx_, admin_, "team", doc, "more"), 49);
  ASSERT_EQ(PutGroupPolicy(ctx_, admin_, "team", doc, "big"), 0) << "a replaced policy's own size does not count";
  // The refused "more" must have left no row behind.
  auto names = ListGroupPolicies(ctx_, admin_, "", 0, "team");
  ASSERT_EQ(names.Code, 0);
  EXPECT_EQ(names.Output->PolicyNames, std::vector<std::string>{"big"});

  // Case alone is never written; a rename keeps memberships.
  ASSERT_EQ(UpdateGroup(ctx_, admin_, "team", "TEAM", ""), 0);
  // Plain SQL equality tells "team" from "TEAM", so a count of 1 shows the stored spelling was
  // kept.
  EXPECT_EQ(Count("SELECT count(*) FROM iam_groups WHERE name = 'team'"), 1);
  ASSERT_EQ(UpdateGroup(ctx_, admin_, "team", "crew", "/ops/"), 0);
  EXPECT_EQ(GetGroup(ctx_, admin_, "crew", "", 0).Output->Group.Arn, "arn:aws:iam::vorerero:group/ops/crew");
  ASSERT_EQ(CreateGroup(ctx_, admin_, "other", "").Code, 0);
  // "Crew" and "crew" are the same CiName. The clash surfaces only in the UPDATE, hence the
  // database code.
  EXPECT_EQ(UpdateGroup(ctx_, admin_, "other", "Crew", ""), 175);

  // "crew" and "other" exist and one is asked for, so the marker names the first.
  auto listed = ListGroups(ctx_, admin_, "", 1, "");
  ASSERT_EQ(listed.Code, 0);
  EXPECT_EQ(listed.Output->Marker, "crew");

  // The group has to be empty before DeleteGroup accepts it.
  for (auto n : {"Ann", "Bob", "Cid"}) ASSERT_EQ(RemoveUserFromGroup(ctx_, admin_, "crew", n), 0);
  EXPECT_EQ(RemoveUserFromGroup(ctx_, admin_, "crew", "ann"), 0) << "no member: no change";
  ASSERT_EQ(DeleteGroup(ctx_, admin_, "crew"), 0);
  // "big" was still stored when the group was deleted, so zero rows shows that the delete took it
  // along.
  EXPECT_EQ(Count("SELECT count(*) FROM iam_group_policies"), 0);
}

}  // namespace
}  // namespace vorerero::iamsys::testing
