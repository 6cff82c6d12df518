// The action handlers over the IAM service on a database of their own,
// reached through HandleIAMRequest with requests signed by the
// administrator's key: one reply of each result kind byte for byte, the tag
// lists handed to the service, and a secrets storage that fails.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "cmd/auth/auth_test_fixture.h"
#include "cmd/bridge/iamapi/iam_handlers.h"
#include "cmd/bridge/iamapi/testing/signed_form.h"
#include "pkg/http/testing/response_recorder.h"
#include "pkg/iamsys/console.h"
#include "pkg/iamsys/handles.h"
#include "pkg/iamsys/policy_operations.h"
#include "pkg/iamsys/testing/iam_fixture.h"
#include "pkg/reqtrace/reqtrace.h"

namespace vorerero::bridge::iamapi {
namespace {

// The declaration and its line break are part of the bytes compared, so a reply without the
// newline fails the expectations built on this prefix.
constexpr std::string_view kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Values in memory; writes fail while failWrites is set, as a storage that
// is down does.
class FailingBackend : public secrets::StorageBackend {
 public:
  // Write reads this flag before it takes mu_, so change it between requests, while no other
  // thread is posting.
  bool failWrites = false;

  Error Delete(const Context&, const std::string& path) override {
    std::lock_guard l(mu_);
    values_.erase(path);
    return {};
  }
  // Yields what follows "prefix/", deeper levels included: for prefix "a" the path "a/b/c" gives
  // "b/c". The added slash keeps "ab/c" out.
  Result<std::vector<std::string>> List(const Context&, const std::string& prefix) override {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& [k, v] : values_) {
      if (k.starts_with(prefix + "/")) out.push_back(k.substr(prefix.size() + 1));
    }
    return out;
  }
  Result<std::optional<std::string>> Read(const Context&, const std::string& path) override {
    std::lock_guard l(mu_);
    auto it = values_.find(path);
    // An unknown path is a successful read of nothing, distinct from an Error, so a caller can
    // tell an absent secret from a storage that failed.
    return it == values_.end() ? std::nullopt : std::optional(it->second);
  }
  Error Teardown() override { return {}; }
  Error Write(const Context&, const std::string& path, const std::string& value) override {
    // Refuses before the map is touched, so a failed write leaves an earlier value at that path as
    // it was.
    if (failWrites) return errors::New("secrets storage unreachable");
    std::lock_guard l(mu_);
    values_[path] = value;
    return {};
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> values_;
};

class Actions : public iamsys::testing::IAMTest {
 protected:
  void SetUp() override {
    IAMTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone. Without this
    // check the lines below would go on with a database that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    // The service again, over a storage whose writes can fail.
    iamsys::ResetServiceForTest();
    secrets::ResetStoragesForTest();
    // The storage shares backend_ with the fixture, so a test that flips failWrites later changes
    // what the running service meets, with no restart.
    storage_ = std::make_shared<secrets::SecretsStorage>("default", backend_);
    ASSERT_OK(secrets::AddStorage(*storage_));
    ASSERT_OK(iamsys::Start(db_, storage_, "default", log_));
    // Comes after Start, while writes still succeed. The key of this administrator signs what
    // post() sends, so a failure here has to end the set-up.
    auto admin = iamsys::CreateAdministratorCredentials();
    ASSERT_TRUE(admin) << admin.error().Message();
    auto key = admin->Handle->FirstActiveKey().first;
    key_ = key->AccessKeyID();
    secret_ = key->SecretAccessKey();
  }

  struct Reply {
    int code;
    std::string body;
  };

  // Signs the form, calls HandleIAMRequest directly with a recorder and returns what was recorded;
  // no server or socket is involved. An empty requestID leaves the context without the value,
  // which is how a reply without an id is produced. Request and recorder are locals and the
  // fixture's members are just read, so several threads may call this at once.
  Reply post(const std::string& body, const std::string& query = "", const std::string& requestID = "REQ1") {
    auto r = testing::signedForm(body, query, key_, secret_);
    if (!requestID.empty()) r.Ctx = Context::WithValue(r.Ctx, reqtrace::RequestIDKey, requestID);
    http::testing::ResponseRecorder w;
    HandleIAMRequest(w, r);
    return {w.Code, w.Body};
  }

  // Replaces the values that differ from run to run, so the rest can be compared byte for byte.
  // "[^<]*" stops at the next tag, so with several elements in one body each is replaced on its
  // own: "<GroupId>abc</GroupId>" becomes "<GroupId>G</GroupId>".
  static std::string scrub(std::string s) {
    s = std::regex_replace(s, std::regex("<CreateDate>[^<]*</CreateDate>"), "<CreateDate>D</CreateDate>");
    s = std::regex_replace(s, std::regex("<GroupId>[^<]*</GroupId>"), "<GroupId>G</GroupId>");
    return s;
  }

  // Built with the fixture, before SetUp wraps it. GoogleTest makes a new fixture object for each
  // test, so the values start empty and failWrites starts false.
  std::shared_ptr<FailingBackend> backend_ = std::make_shared<FailingBackend>();
  std::string key_, secret_;
};

TEST_F(Actions, OneReplyOfEachResultKind) {
  // The groundwork goes straight to the service, whose success is Code 0; replies that come
  // through post() carry an HTTP status, where success is 200.
  ASSERT_EQ(iamsys::CreateUser(ctx_, admin_, "/", "", {}, "alice").Code, 0);
  ASSERT_EQ(iamsys::CreateGroup(ctx_, admin_, "devs", "/").Code, 0);
  // No result.
  EXPECT_EQ(post("Action=AddUserToGroup&GroupName=devs&UserName=alice").body,
            std::string(kHead) +
                "<AddUserToGroupResponse xmlns=\"https://iam.amazonaws.com/doc/2010-05-08/\"><ResponseMetadata>"
                "<RequestId>REQ1</RequestId></ResponseMetadata></AddUserToGroupResponse>");
  // A builder of the service's.
  Reply made = post("Action=CreateGroup&GroupName=ops&Path=/o/");
  EXPECT_EQ(made.code, 200);
  EXPECT_EQ(scrub(made.body),
            std::string(kHead) +
                "<CreateGroupResponse xmlns=\"https://iam.amazonaws.com/doc/2010-05-08/\"><CreateGroupResult><Group>"
                "<Arn>arn:aws:iam::vorerero:group/o/ops</Arn><CreateDate>D</CreateDate><GroupId>G</GroupId>"
                "<GroupName>ops</GroupName><Path>/o/</Path></Group></CreateGroupResult><ResponseMetadata>"
                "<RequestId>REQ1</RequestId></ResponseMetadata></CreateGroupResponse>");
  // A result from the output's converter.
  auto policy = iamsys::CreatePolicy(ctx_, admin_, "", "/", std::string(iamsys::testing::kAllowAllS3), "p");
  ASSERT_EQ(policy.Code, 0);
  Reply version = post("Action=GetPolicyVersion&PolicyArn=" + policy.Output->Arn + "&VersionId=v1");
  EXPECT_EQ(version.code, 200) << version.body;
  // Start and end are checked separately because the text inside Document is not compared here; a
  // mistake in it would pass this test.
  EXPECT_TRUE(scrub(version.body)
                  .starts_with(std::string(kHead) +
                               "<GetPolicyVersionResponse xmlns=\"https://iam.amazonaws.com/doc/2010-05-08/\">"
                               "<GetPolicyVersionResult><PolicyVersion><CreateDate>D</CreateDate><Document>"))
      << version.body;
  EXPECT_TRUE(version.body.ends_with(
      "</Document><IsDefaultVersion>true</IsDefaultVersion><VersionId>v1</VersionId></PolicyVersion>"
      "</GetPolicyVersionResult><ResponseMetadata><RequestId>REQ1</RequestId></ResponseMetadata>"
      "</GetPolicyVersionResponse>"))
      << version.body;
  // Built by the handler; and without a request id, the id's element stays.
  Reply names = post("Action=ListUserPolicies&UserName=alice", "", "");
  EXPECT_EQ(names.code, 200);
  // alice has no policies of her own, so this also pins the empty list: PolicyNames and Marker are
  // written as empty elements, not left out.
  EXPECT_EQ(names.body,
            std::string(kHead) +
                "<ListUserPoliciesResponse xmlns=\"https://iam.amazonaws.com/doc/2010-05-08/\">"
                "<ListUserPoliciesResult><PolicyNames></PolicyNames><IsTruncated>false</IsTruncated><Marker></Marker>"
                "</ListUserPoliciesResult><ResponseMetadata><RequestId></RequestId></ResponseMetadata>"
                "</ListUserPoliciesResponse>");
}

TEST_F(Actions, TagListsReachTheServiceCompacted) {
  Reply made = post(
      "Action=CreateUser&UserName=tagged&Tags.member.1.Key=a&Tags.member.1.Value=1&Tags.member.3.Key=c"
      "&Tags.member.3.Value=3");
  ASSERT_EQ(made.code, 200) << made.body;
  auto user = iamsys::GetUser(ctx_, admin_, "tagged");
  ASSERT_TRUE(user.Output && user.Output->Tags);
  // Members 1 and 3 were sent and 2 was not. Two tags have to arrive, side by side; a slot kept
  // for the missing index would make it three.
  ASSERT_EQ(user.Output->Tags->size(), 2u);
  EXPECT_EQ((*user.Output->Tags)[0].Key, "a");
  EXPECT_EQ((*user.Output->Tags)[1].Key, "c");

  // Adds t1 to t50 to a user who already has a and c, 52 tags in the end. The request passes, so
  // the limit tested next is on the list of one request.
  std::string fifty = "Action=TagUser&UserName=tagged";
  for (int i = 1; i <= 50; ++i) fifty += fmt::format("&Tags.member.{0}.Key=t{0}&Tags.member.{0}.Value=v", i);
  Reply tagged = post(fifty);
  EXPECT_EQ(tagged.code, 200) << "50 tags numbered from 1, as clients number them, pass: " << tagged.body;
  // Index 51 is well below kMaxListIndex, so the form decodes and the refusal is about the length
  // of the list: 409, not the 400 of an index out of range.
  Reply many = post(fifty + "&Tags.member.51.Key=t51&Tags.member.51.Value=v");
  EXPECT_EQ(many.code, 409);
  EXPECT_NE(many.body.find("Too many elements in the tag list argument"), std::string::npos) << many.body;

  // The keys to remove are gathered from body and query together. Their names are compared with
  // case, unlike the names formDecoder looks up, so "tagkeys.member.3" counts for nothing.
  Reply untag = post("Action=UntagUser&UserName=tagged&TagKeys.member.1=a", "TagKeys.member.2=c&tagkeys.member.3=t1");
  EXPECT_EQ(untag.code, 200) << untag.body;
  user = iamsys::GetUser(ctx_, admin_, "tagged");
  ASSERT_TRUE(user.Output && user.Output->Tags);
  std::vector<std::string> keys;
  for (const auto& t : *user.Output->Tags) keys.push_back(t.Key);
  // 52 tags less a and c. The number also shows that the refused request with 51 entries stored
  // nothing, since t51 would make it 51.
  EXPECT_EQ(keys.size(), 50u) << "a from the body and c from the query removed, t1 (another case) kept";
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "a") + std::count(keys.begin(), keys.end(), "c"), 0);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "t1"), 1);
  // Leaving the list out is answered with an error of its own instead of being taken as an empty
  // list with nothing to remove.
  Reply none = post("Action=UntagUser&UserName=tagged");
  EXPECT_NE(none.body.find("Tag key list argument is missing"), std::string::npos) << none.body;
}

// A secret that cannot be stored: the reply is an error, no key or login
// profile stays behind, and the client's retry once the storage is back
// makes a fresh key that signs.
TEST_F(Actions, AFailedSecretWriteAnswersAnErrorAndLeavesNothing) {
  ASSERT_EQ(iamsys::CreateUser(ctx_, admin_, "/", "", {}, "bob").Code, 0);
  // Compared with itself later rather than with zero, so keys that the set-up made do not matter.
  const int64_t keysBefore = Count("SELECT count(*) FROM iam_access_keys");
  // Reads go on working, so the administrator's signature can still be checked and the request
  // gets as far as storing the new secret.
  backend_->failWrites = true;
  Reply key = post("Action=CreateAccessKey&UserName=bob");
  EXPECT_EQ(key.code, 500) << key.body;
  // A reply that showed the secret would hand the client a key that was not kept.
  EXPECT_EQ(key.body.find("SecretAccessKey"), std::string::npos);
  EXPECT_EQ(Count("SELECT count(*) FROM iam_access_keys"), keysBefore);
  Reply profile = post("Action=CreateLoginProfile&UserName=bob&Password=first-Pass-1");
  EXPECT_EQ(profile.code, 500) << profile.body;
  EXPECT_EQ(Count("SELECT count(*) FROM iam_login_profiles WHERE user_id = (SELECT id FROM iam_users WHERE "
                  "ci_name = 'bob')"),
            0);

  backend_->failWrites = false;
  key = post("Action=CreateAccessKey&UserName=bob");
  ASSERT_EQ(key.code, 200) << key.body;
  // Both matches hold iterators into key.body, so key must not be assigned again until the last
  // use of id and secret.
  std::smatch id, secret;
  ASSERT_TRUE(std::regex_search(key.body, id, std::regex("<AccessKeyId>([^<]+)</AccessKeyId>")));
  ASSERT_TRUE(std::regex_search(key.body, secret, std::regex("<SecretAccessKey>([^<]+)</SecretAccessKey>")));
  auto owner = cmd::globalIAMServices().getAccessKeyUser(ctx_, id[1]);
  ASSERT_TRUE(owner) << owner.error().Message();
  // The secret the client was shown must be the one the service now finds for that key id,
  // otherwise requests signed with it would be refused.
  EXPECT_EQ(owner->SecretAccessKey, secret[1].str());
  EXPECT_EQ(owner->UserName, "bob");
  EXPECT_EQ(post("Action=CreateLoginProfile&UserName=bob&Password=first-Pass-1").code, 200);
}

// Creations at the same time count one after the other: a user never gets
// more than its two keys.
TEST_F(Actions, ConcurrentKeyCreationsKeepTheLimit) {
  for (const std::string user : {"racer1", "racer2", "racer3"}) {
    ASSERT_EQ(iamsys::CreateUser(ctx_, admin_, "/", "", {}, user).Code, 0);
    std::atomic<int> created{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      // The lambda refers to user and created, which live for one round of the outer loop; the
      // joins below have to stay inside that round. The threads just count, and the expectations
      // run on the test's own thread.
      threads.emplace_back([&] {
        if (post("Action=CreateAccessKey&UserName=" + user).code == 200) ++created;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(created.load(), 2) << user;
    // Of eight attempts two may succeed. The rows are counted besides the replies, because a third
    // key that was stored but answered with an error would not show in created.
    EXPECT_EQ(Count("SELECT count(*) FROM iam_access_keys k JOIN iam_users u ON u.id = k.user_id WHERE u.ci_name = '" +
                    user + "'"),
              2)
        << user;
  }
}

// A group deleted while a member is added: one of the two wins and the
// other answers its own refusal, never a database failure.
TEST_F(Actions, AddingAMemberWhileTheGroupIsDeleted) {
  ASSERT_EQ(iamsys::CreateUser(ctx_, admin_, "/", "", {}, "joiner").Code, 0);
  for (int round = 0; round < 15; ++round) {
    // A new name each round, since a group survives the round when the member was added first.
    const std::string group = fmt::format("doomed{}", round);
    ASSERT_EQ(iamsys::CreateGroup(ctx_, admin_, group, "/").Code, 0);
    // Each thread fills a Reply of its own, and both are read after the joins, so no lock is
    // needed.
    Reply added, deleted;
    std::thread del([&] { deleted = post("Action=DeleteGroup&GroupName=" + group); });
    std::thread add([&] { added = post("Action=AddUserToGroup&GroupName=" + group + "&UserName=joiner"); });
    del.join();
    add.join();
    // 404 means the group was already gone when the member was to be added; 409 means the group
    // was not empty when it was to be deleted.
    EXPECT_TRUE(added.code == 200 || added.code == 404) << added.body;
    EXPECT_TRUE(deleted.code == 200 || deleted.code == 409) << deleted.body;
    // Two unequal flags mean one success. 200 with 200 would be a member of a group that no longer
    // exists, and 404 with 409 would mean that neither request got through.
    EXPECT_NE(added.code == 200, deleted.code == 200) << "exactly one wins: " << added.body << deleted.body;
    if (added.code == 200) {
      // Takes joiner out again, so that memberships do not pile up on the one user over the 15
      // rounds.
      ASSERT_EQ(post("Action=RemoveUserFromGroup&GroupName=" + group + "&UserName=joiner").code, 200);
    }
  }
}

TEST_F(Actions, TheFirstFailingCheckDecidesAndNothingIsCalledOnAParseFailure) {
  // The index is far above kMaxListIndex, so decoding fails; the count after it shows that no user
  // was created from the half-read form.
  EXPECT_EQ(post("Action=CreateUser&UserName=u&Tags.member.999999999.Key=k").code, 400);
  EXPECT_EQ(Count("SELECT count(*) FROM iam_users WHERE ci_name = 'u'"), 0);
  // Passwords never reach the log, not even when the form fails.
  EXPECT_EQ(post("Action=UpdateLoginProfile&UserName=u&Password=hunter2-Secret&PasswordResetRequired=maybe").code, 401);
  // Goes through the messages and the string fields of what was logged. get_if gives null for a
  // field of another type, which is passed over.
  for (const auto& e : log_->Entries()) {
    for (const auto& f : e.Fields) {
      if (const auto* s = std::get_if<std::string>(&f.Val)) {
        EXPECT_EQ(s->find("hunter2"), std::string::npos);
      }
    }
    EXPECT_EQ(e.Message.find("hunter2"), std::string::npos);
  }
}

}  // namespace
}  // namespace vorerero::bridge::iamapi
