// The XML replies: golden documents, and every kind parsed by botocore's
// IAM model as a client would.
#include "pkg/iamsys/xml_response.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vorerero::iamsys {
namespace {

using namespace std::chrono;

// The 250 milliseconds are there to be dropped: the replies carry whole seconds, so this time is
// written as 14:03:05Z.
const TimePoint kCreated = sys_days(year(2021) / 3 / 7) + hours(14) + minutes(3) + seconds(5) + milliseconds(250);

// A user with just the plain fields. Tags, PasswordLastUsed and PermissionsBoundary stay unset,
// and the golden reply shows that unset fields produce no element at all. Tests that need them
// start from this value and fill them in.
UserOutput alice() {
  return UserOutput{.Arn = "arn:aws:iam::vorerero:user/alice",
                    .CreateDate = kCreated,
                    .Path = "/",
                    .UserID = "AIDA0123",
                    .UserName = "alice"};
}

// Compares whole documents byte for byte, so a change in element order, white space or the XML
// declaration fails here even where a client would parse the reply just the same.
TEST(XMLResponses, Golden) {
  EXPECT_EQ(DateText(kCreated), "2021-03-07T14:03:05Z");
  // A default TimePoint must come out as year 1, not as the 1970 epoch.
  EXPECT_EQ(DateText(TimePoint()), "0001-01-01T00:00:00Z");
  EXPECT_EQ(NewGetUserResponse(alice(), "req-1").Encode(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<GetUserResponse xmlns=\"https://iam.amazonaws.com/doc/2010-05-08/\"><GetUserResult><User>"
            "<Arn>arn:aws:iam::vorerero:user/alice</Arn><CreateDate>2021-03-07T14:03:05Z</CreateDate><Path>/</Path>"
            "<UserId>AIDA0123</UserId><UserName>alice</UserName></User></GetUserResult>"
            "<ResponseMetadata><RequestId>req-1</RequestId></ResponseMetadata></GetUserResponse>");
  // An operation without a result gets no DeleteUserResult element, not even an empty one; the
  // metadata follows the opening tag directly.
  EXPECT_EQ(EmptyResponse("DeleteUser", "req-2").Encode(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<DeleteUserResponse xmlns=\"https://iam.amazonaws.com/doc/2010-05-08/\">"
            "<ResponseMetadata><RequestId>req-2</RequestId></ResponseMetadata></DeleteUserResponse>");
  // With an empty request id the whole ResponseMetadata element is missing, not just its
  // RequestId. Code 21 is the one that maps to NoSuchEntity.
  EXPECT_EQ(ErrorResponse(21, ""),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<ErrorResponse xmlns=\"https://iam.amazonaws.com/doc/2010-05-08/\"><Error><Code>NoSuchEntity</Code>"
            "<Message>The user does not exist</Message></Error></ErrorResponse>");
  // An empty list keeps its Users element, and an empty Marker is still written. Result is the
  // content inside ListUsersResult, so neither that tag nor the envelope appears here.
  EXPECT_EQ(NewListUsersResponse({}, "r").Result, "<Users></Users><IsTruncated>false</IsTruncated><Marker></Marker>");
  UserOutput tagged = alice();
  // List entries are wrapped in member elements, and markup in keys and values has to be escaped:
  // a&b becomes a&amp;b.
  tagged.Tags = std::vector<TagOutput>{{"a&b", "<v>"}};
  EXPECT_NE(NewGetUserResponse(tagged, "r")
                .Result.find("<Tags><member><Key>a&amp;b</Key><Value>&lt;v&gt;</Value></member></Tags>"),
            std::string::npos);
  // IAM's escaping, not S3's: quotes as &quot;, apostrophes, tabs and line
  // feeds as they are, CR as a reference, a stray byte as U+FFFD.
  tagged.Tags = std::vector<TagOutput>{{"k", "\"a'\tb\nc\r\xFF"}};
  // The bytes EF BF BD are U+FFFD in UTF-8, standing where the lone FF byte was.
  EXPECT_NE(NewGetUserResponse(tagged, "r").Result.find("<Value>&quot;a'\tb\nc&#xD;\xEF\xBF\xBD</Value>"),
            std::string::npos);
}

// A reply and what a client must read from it.
struct Sample {
  // Also the base name of the two files written for the sample, so it must be unique in the list:
  // a second sample of the same name would overwrite the first and leave it unchecked.
  std::string operation;
  std::string xml;
  // Holds a selection of the reply's keys, not the full reply. Dates appear as "<time>" because
  // botocore turns timestamps into datetime objects, which have no JSON text to compare.
  std::string expected;  // JSON: keys the parsed reply must hold
};

// Writes each sample as a pair of files, the XML reply and the JSON expected from it, into a
// private directory, then runs a Python script over that directory. The script's exit status is
// the verdict for the whole batch, so one bad reply fails the test.
TEST(XMLResponses, BotocoreParsesEveryKind) {
  UserOutput full = alice();
  // Sets the fields that alice() leaves out, so that the CreateUser sample covers tags, the last
  // password use and the boundary.
  full.Tags = std::vector<TagOutput>{{"team", "blue"}, {"floor", "3"}};
  full.PasswordLastUsed = kCreated;
  full.PermissionsBoundary =
      AttachedPermissionsBoundaryOutput{"arn:aws:iam::vorerero:policy/b", "PermissionsBoundaryPolicy"};
  // Filled by position: the id comes before the name. Both are strings, so swapping them would
  // compile and show up only as a wrong GroupId and GroupName in the samples.
  GroupOutput g{"arn:aws:iam::vorerero:group/g", kCreated, "AGPA1", "g", "/"};
  // Neither IsAttachable nor an update date is set here, yet the GetPolicy sample expects both in
  // the reply.
  PolicyOutput p{.Arn = "arn:aws:iam::vorerero:policy/p",
                 .AttachmentCount = 2,
                 .CreateDate = kCreated,
                 .DefaultVersionID = "v1",
                 .Description = "d",
                 .Path = "/",
                 .PolicyID = "ANPA1",
                 .PolicyName = "p"};
  // The outputs are filled by position and their orders differ: ListUsersOutput takes the
  // truncation flag and marker before its entries, ListGroupsForUserOutput takes its entries
  // first. The access key samples cover both states of the flag, false giving "Inactive" and true
  // giving "Active".
  const std::vector<Sample> samples = {
      {"CreateUser", NewCreateUserResponse(full, "r").Encode(),
       R"({"User":{"UserName":"alice","UserId":"AIDA0123","CreateDate":"<time>","PasswordLastUsed":"<time>",
           "Tags":[{"Key":"team","Value":"blue"},{"Key":"floor","Value":"3"}],
           "PermissionsBoundary":{"PermissionsBoundaryArn":"arn:aws:iam::vorerero:policy/b","PermissionsBoundaryType":"PermissionsBoundaryPolicy"}},
           "ResponseMetadata":{"RequestId":"r"}})"},
      {"ListUsers", NewListUsersResponse({true, "bob", {alice()}}, "r").Encode(),
       R"({"Users":[{"UserName":"alice"}],"IsTruncated":true,"Marker":"bob"})"},
      {"GetGroup", GetGroupResponse({g, {false, "", {alice()}}}, "r").Encode(),
       R"({"Group":{"GroupName":"g","GroupId":"AGPA1"},"Users":[{"UserName":"alice"}],"IsTruncated":false})"},
      {"ListGroupsForUser", NewListGroupsForUserResponse({{g}, false, ""}, "r").Encode(),
       R"({"Groups":[{"GroupName":"g"}]})"},
      {"CreateAccessKey", NewCreateAccessKeyResponse({"AIKA1", kCreated, "s3cr3t", false, "alice"}, "r").Encode(),
       R"({"AccessKey":{"AccessKeyId":"AIKA1","SecretAccessKey":"s3cr3t","Status":"Inactive","UserName":"alice"}})"},
      {"ListAccessKeys", NewListAccessKeysResponse({false, "", {{"AIKA1", kCreated, true, "alice"}}}, "r").Encode(),
       R"({"AccessKeyMetadata":[{"AccessKeyId":"AIKA1","Status":"Active","CreateDate":"<time>"}],"IsTruncated":false})"},
      {"GetLoginProfile", NewGetLoginProfileResponse({kCreated, true, "alice"}, "r").Encode(),
       R"({"LoginProfile":{"UserName":"alice","PasswordResetRequired":true,"CreateDate":"<time>"}})"},
      {"GetPolicy", NewGetPolicyResponse(p, "r").Encode(),
       R"({"Policy":{"PolicyName":"p","AttachmentCount":2,"IsAttachable":true,"DefaultVersionId":"v1","UpdateDate":"<time>"}})"},
      {"ListPolicies", NewListPoliciesResponse({{p}, false, ""}, "r").Encode(),
       R"({"Policies":[{"Arn":"arn:aws:iam::vorerero:policy/p"}]})"},
      {"GetPolicyVersion",
       PolicyVersionResponse("GetPolicyVersion", {"v2", kCreated, "{\"Version\":\"2012-10-17\"}", false}, "r").Encode(),
       R"({"PolicyVersion":{"VersionId":"v2","IsDefaultVersion":false}})"},
      {"ListPolicyVersions", ListPolicyVersionsResponse({{{"v1", kCreated, "", true}}, false, ""}, "r").Encode(),
       R"({"Versions":[{"VersionId":"v1","IsDefaultVersion":true}]})"},
      {"ListUserPolicies", ListEmbeddedPoliciesResponse("ListUserPolicies", {true, "b", {"a", "b"}}, "r").Encode(),
       R"({"PolicyNames":["a","b"],"IsTruncated":true,"Marker":"b"})"},
      {"GetUserPolicy", GetUserPolicyResponse({"{\"Statement\":[]}", "p", "alice"}, "r").Encode(),
       R"({"PolicyName":"p","UserName":"alice"})"},
      {"ListAttachedGroupPolicies",
       ListAttachedPoliciesResponse("ListAttachedGroupPolicies", {false, "", {{"arn:aws:iam::vorerero:policy/p", "p"}}},
                                    "r")
           .Encode(),
       R"({"AttachedPolicies":[{"PolicyArn":"arn:aws:iam::vorerero:policy/p","PolicyName":"p"}]})"},
      {"ListEntitiesForPolicy",
       ListEntitiesForPolicyResponse({true, "bWs=", {{"AGPA1", "g"}}, {}, {{"AIDA1", "u"}}}, "r").Encode(),
       R"({"PolicyGroups":[{"GroupName":"g","GroupId":"AGPA1"}],"PolicyUsers":[{"UserName":"u"}],"IsTruncated":true})"},
      {"DeleteUser", EmptyResponse("DeleteUser", "r").Encode(), R"({"ResponseMetadata":{"RequestId":"r"}})"},
      {"Error", ErrorResponse(21, "r"), R"({"Error":{"Code":"NoSuchEntity","Message":"The user does not exist"}})"},
  };
  // The process id keeps test runs going on at the same time from writing into each other's
  // directory.
  const auto dir = std::filesystem::temp_directory_path() / ("iam_replies_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const auto& s : samples) {
    // Each stream is a temporary that is destroyed at the end of its statement, which flushes and
    // closes the file before the script reads it.
    std::ofstream(dir / (s.operation + ".xml")) << s.xml;
    std::ofstream(dir / (s.operation + ".json")) << s.expected;
  }
  // VORERERO_IAMSYS_SOURCE_DIR must be a string literal from the build, since it is joined to its
  // neighbours at compile time.
  const std::string cmd =
      "/usr/bin/python3 " VORERERO_IAMSYS_SOURCE_DIR "/testing/parse_iam_replies.py " + dir.string();
  // Zero means that the command ran and exited with 0. An interpreter or script that cannot be
  // started gives another value, so the test fails rather than passing unchecked.
  const int rc = std::system(cmd.c_str());
  // Removed before the result is looked at, so a failing run leaves no files behind either.
  std::filesystem::remove_all(dir);
  EXPECT_EQ(rc, 0) << cmd;
}

}  // namespace
}  // namespace vorerero::iamsys
