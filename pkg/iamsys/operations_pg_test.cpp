// The IAM operations: each refusal with its code, and the main paths.
#include <functional>
#include <map>
#include <mutex>

#include "pkg/iamsys/bucket_policy.h"
#include "pkg/iamsys/console.h"
#include "pkg/iamsys/handles.h"
#include "pkg/iamsys/testing/iam_fixture.h"

namespace vorerero::iamsys::testing {
namespace {

// Runs the IAM operations against a PostgreSQL database and a secret storage, both supplied by the
// fixture. The tests call an operation, compare its code, and then look past the API, with SQL
// counts and direct storage reads, to see what rows and secret records it left. Failure paths are
// forced from below: deferred triggers make a commit fail, and an in-memory backend cancels the
// request in the middle of an operation. Tests that need another pool or storage must reset the
// service before Start, because a running service refuses a second Start.
class OperationsTest : public IAMTest {};

TEST_F(OperationsTest, RefusalsAnswerTheirCodes) {
  // Has a key but no policy, so it serves both as the caller without permission and as the user
  // that cannot be deleted because of its key.
  const User plain = MakeUser("plain");
  const User iamUser = MakeUser("iamuser", {kAllowAllIAM});
  MakeUser("bob");
  const User full = MakeUser("full", {kAllowAllIAM}, true);
  ASSERT_EQ(CreateAccessKey(ctx_, admin_, "full").Code, 0);  // full now has 2 keys
  // Gives bob the profile that makes the later "second login profile" case answer 178.
  ASSERT_EQ(CreateLoginProfile(ctx_, admin_, "secret-1", std::nullopt, "bob").Code, 0);
  // Leaves the administrator with exactly one active key, which the cases on the only active key
  // depend on.
  auto admin = CreateAdministratorCredentials();
  ASSERT_TRUE(admin) << admin.error().Message();
  const std::string adminKey = admin->Handle->FirstActiveKey().first->AccessKeyID();
  const AuthParams adminByKey{.AccessKeyID = adminKey};
  // Each is one byte past a limit's edge or just over it: a 65-byte name is refused as too long,
  // and a 73-byte password exceeds the 72 bytes allowed.
  const std::string s65(65, 'a'), big73(73, 'x');
  // Two valid tags with one key pass the argument checks and fail only in the body with 148. The
  // 51 tags below repeat a key as well, yet answer 167, which shows that the count is checked
  // first.
  const std::vector<Tag> dupTags{{"k", "1"}, {"k", "2"}};
  std::vector<Tag> tags51(51, Tag{"k", "v"});
  std::vector<std::string> keys51(51, "k");

  struct Case {
    std::string what;
    // Wrapped in a function so that the call runs in the loop below, once all the setup is done.
    // Every case expects a refusal, so none should change what the next one sees.
    std::function<APIErrorCode()> call;
    APIErrorCode code;
  } cases[] = {
      // Argument checks, before anything else.
      {"empty user name", [&] { return CreateUser(ctx_, admin_, "", "", {}, "").Code; }, 13},
      {"65-byte user name", [&] { return CreateUser(ctx_, admin_, "", "", {}, s65).Code; }, 15},
      {"blank in user name", [&] { return CreateUser(ctx_, admin_, "", "", {}, "a b").Code; }, 19},
      {"path without leading slash", [&] { return CreateUser(ctx_, admin_, "x/", "", {}, "").Code; }, 44},
      {"blank inside a path", [&] { return CreateUser(ctx_, admin_, "/a b/", "", {}, "n").Code; }, 44},
      {"51 tags", [&] { return CreateUser(ctx_, admin_, "", "", tags51, "n").Code; }, 167},
      {"19-byte boundary ARN", [&] { return CreateUser(ctx_, admin_, "", "arn:aws:iam::vorero", {}, "n").Code; }, 63},
      {"boundary ARN of a user",
       [&] { return CreateUser(ctx_, admin_, "", "arn:aws:iam::vorerero:user/x/n", {}, "n").Code; }, 67},
      {"15-byte key id", [&] { return DeleteAccessKey(ctx_, admin_, std::string(15, 'A'), ""); }, 11},
      {"two word runs in a key id", [&] { return DeleteAccessKey(ctx_, admin_, "AAAAAAAA-BBBBBBBB", ""); }, 135},
      {"status in lower case", [&] { return UpdateAccessKey(ctx_, admin_, plain.KeyID, "active", ""); }, 154},
      {"no status", [&] { return UpdateAccessKey(ctx_, admin_, plain.KeyID, "", ""); }, 154},
      {"password over 72 bytes", [&] { return CreateLoginProfile(ctx_, admin_, big73, std::nullopt, "plain").Code; },
       70},
      {"new password over 72 bytes", [&] { return ChangePassword(ctx_, plain.Auth(), big73, "x"); }, 76},
      {"password above U+00FF",
       [&] { return CreateLoginProfile(ctx_, admin_, "pa\U0001F600", std::nullopt, "plain").Code; }, 68},
      {"MaxItems 1001", [&] { return ListUsers(ctx_, admin_, "", 1001, "").Code; }, 47},
      {"MaxItems -5", [&] { return ListUsers(ctx_, admin_, "", -5, "").Code; }, 47},
      {"321-byte marker", [&] { return ListUsers(ctx_, admin_, std::string(321, 'm'), 0, "").Code; }, 33},
      {"path prefix without slash", [&] { return ListUsers(ctx_, admin_, "", 0, "abc").Code; }, 153},
      {"no tags to add", [&] { return TagUser(ctx_, admin_, {}, "plain"); }, 166},
      {"tag key of exclamation marks",
       [&] {
         // The count of tags is fine here, so the answer comes from the check of the key itself.
         return TagUser(ctx_, admin_, {{"!!!", "v"}}, "plain");
       },
       147},
      {"227-byte tag value",
       [&] {
         // A value that is too long and an empty one share the code 149; the next case is the
         // other end of the range.
         return TagUser(ctx_, admin_, {{"k", std::string(227, 'v')}}, "plain");
       },
       149},
      {"empty tag value",
       [&] {
         // An empty value with a key is refused, unlike the wholly empty tag that CreateUser drops
         // in the next test.
         return TagUser(ctx_, admin_, {{"k", ""}}, "plain");
       },
       149},
      {"51 tag keys", [&] { return UntagUser(ctx_, admin_, keys51, "plain"); }, 169},
      // Bodies.
      {"reserved name", [&] { return CreateUser(ctx_, admin_, "", "", {}, "Admin").Code; }, 172},
      {"name taken in another case", [&] { return CreateUser(ctx_, admin_, "", "", {}, "BOB").Code; }, 23},
      {"one tag key twice", [&] { return CreateUser(ctx_, admin_, "", "", dupTags, "tagged").Code; }, 148},
      {"boundary names no policy",
       [&] { return CreateUser(ctx_, admin_, "", "arn:aws:iam::vorerero:policy/none", {}, "bounded").Code; }, 134},
      {"no permission", [&] { return CreateUser(ctx_, plain.Auth(), "", "", {}, "newbie").Code; }, 164},
      {"reading refused", [&] { return GetUser(ctx_, plain.Auth(), "bob").Code; }, 164},
      {"empty name reads no user", [&] { return GetUser(ctx_, admin_, "").Code; }, 21},
      {"administrator is not read", [&] { return GetUser(ctx_, admin_, "admin").Code; }, 164},
      {"rename onto a reserved name", [&] { return UpdateUser(ctx_, admin_, "", "root", "plain"); }, 172},
      {"rename onto a taken name", [&] { return UpdateUser(ctx_, admin_, "", "Bob", "plain"); }, 175},
      {"delete a user with keys", [&] { return DeleteUser(ctx_, admin_, "plain"); }, 25},
      {"delete the administrator", [&] { return DeleteUser(ctx_, admin_, "admin"); }, 164},
      {"malformed inline policy", [&] { return PutUserPolicy(ctx_, admin_, "{nope", "p", "plain"); }, 45},
      {"inline policies over 2048 bytes",
       [&] { return PutUserPolicy(ctx_, admin_, std::string(kAllowAllS3) + std::string(2000, ' '), "big", "plain"); },
       48},
      {"no such inline policy", [&] { return GetUserPolicy(ctx_, admin_, "none", "plain").Code; }, 50},
      {"delete no such inline policy", [&] { return DeleteUserPolicy(ctx_, admin_, "none", "plain"); }, 50},
      {"third key", [&] { return CreateAccessKey(ctx_, admin_, "full").Code; }, 8},
      {"key of another user", [&] { return DeleteAccessKey(ctx_, admin_, plain.KeyID, "bob"); }, 27},
      {"no such key", [&] { return DeleteAccessKey(ctx_, admin_, "AIKA0000000000000000", "nobody"); }, 141},
      {"update of an unknown key for a user the caller may not change",
       [&] { return UpdateAccessKey(ctx_, plain.Auth(), "AIKA0000000000000000", "Active", "bob"); }, 164},
      {"administrator's key created by another", [&] { return CreateAccessKey(ctx_, iamUser.Auth(), "admin").Code; },
       164},
      {"administrator's key deleted by another", [&] { return DeleteAccessKey(ctx_, iamUser.Auth(), adminKey, ""); },
       164},
      {"administrator's only active key", [&] { return DeleteAccessKey(ctx_, adminByKey, adminKey, ""); }, 164},
      {"administrator's only key set inactive",
       [&] { return UpdateAccessKey(ctx_, adminByKey, adminKey, "Inactive", ""); }, 164},
      {"second login profile", [&] { return CreateLoginProfile(ctx_, admin_, "pw", std::nullopt, "bob").Code; }, 178},
      {"administrator's login profile", [&] { return GetLoginProfile(ctx_, admin_, "admin").Code; }, 164},
      {"no login profile", [&] { return GetLoginProfile(ctx_, admin_, "plain").Code; }, 136},
      {"password change by the administrator", [&] { return ChangePassword(ctx_, adminByKey, "n", "o"); }, 171},
      {"password change without a login profile", [&] { return ChangePassword(ctx_, full.Auth(), "n", "o"); }, 136},
  };
  // EXPECT rather than ASSERT, so one wrong code does not hide the cases after it; the text names
  // the case that failed.
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.code) << c.what;
  // Nothing of the refused creations stayed.
  EXPECT_EQ(Count("SELECT count(*) FROM iam_users WHERE ci_name IN ('tagged', 'bounded', 'newbie')"), 0);
}

TEST_F(OperationsTest, UsersAreCreatedListedRenamedAndDeleted) {
  // The second tag is empty and is dropped, hence the size of 1 below. The ARN joins "user", the
  // path and the name: "/div/" and "Alice" give "user/div/Alice".
  auto made = CreateUser(ctx_, admin_, "/div/", "", {{"team", "blue"}, {}}, "Alice");
  ASSERT_EQ(made.Code, 0);
  EXPECT_EQ(made.Output->Arn, "arn:aws:iam::vorerero:user/div/Alice");
  ASSERT_TRUE(made.Output->Tags);
  EXPECT_EQ(made.Output->Tags->size(), 1u);
  // With alice this makes four users, two full pages of two.
  for (auto name : {"b_x", "bax", "carol"}) ASSERT_EQ(CreateUser(ctx_, admin_, "/", "", {}, name).Code, 0);

  // Pages by ci_name, never the administrator; "_" in a prefix is literal.
  auto page1 = ListUsers(ctx_, admin_, "", 2, "/");
  ASSERT_EQ(page1.Code, 0);
  ASSERT_EQ(page1.Output->Users.size(), 2u);
  EXPECT_TRUE(page1.Output->IsTruncated);
  // The order is by bytes: "_" (0x5F) sorts before "a" (0x61), giving alice, b_x, bax, carol. A
  // collation that skips punctuation would compare "bx" with "bax" and end this page at bax
  // instead.
  EXPECT_EQ(page1.Output->Marker, "b_x");
  auto page2 = ListUsers(ctx_, admin_, page1.Output->Marker, 2, "/");
  ASSERT_EQ(page2.Code, 0);
  ASSERT_EQ(page2.Output->Users.size(), 2u);
  // Exactly two users are left, bax and carol. A full page alone is not truncated; that takes one
  // more row behind it, so the marker is empty.
  EXPECT_FALSE(page2.Output->IsTruncated);
  EXPECT_EQ(page2.Output->Marker, "");
  ASSERT_EQ(UpdateUser(ctx_, admin_, "/a_b/", "", "carol"), 0);
  // "/axb/" would match the prefix "/a_" if "_" reached SQL LIKE as a wildcard. Only carol under
  // "/a_b/" may be listed.
  ASSERT_EQ(UpdateUser(ctx_, admin_, "/axb/", "", "bax"), 0);
  auto under = ListUsers(ctx_, admin_, "", 0, "/a_");
  ASSERT_EQ(under.Code, 0);
  ASSERT_EQ(under.Output->Users.size(), 1u);
  EXPECT_EQ(under.Output->Users[0].UserName, "carol");

  // A rename keeps the id and rewrites the bucket policies naming the user.
  auto parsed = vorerero::policy::ParsePolicyDocument(
      R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":{"AWS":["arn:aws:iam::vorerero:user/div/Alice"]},"Action":["s3:GetObject"],"Resource":["arn:aws:s3:::photos/*"]}]})",
      "photos");
  ASSERT_TRUE(parsed.policy);
  // PutBucketPolicy returns an Error, which is false on success.
  ASSERT_FALSE(PutBucketPolicy(ctx_, "photos", *parsed.policy));
  // The database assigns this number on insert, so an equal value after the rename shows that the
  // row was updated in place and not made anew.
  const int64_t before = Count("SELECT sequence_number FROM iam_users WHERE ci_name = 'alice'");
  // Finds the user by "ALICE" although it was created as "Alice". The empty path keeps "/div/",
  // which the rewritten principal below still contains.
  ASSERT_EQ(UpdateUser(ctx_, admin_, "", "Alicia", "ALICE"), 0);
  EXPECT_EQ(Count("SELECT sequence_number FROM iam_users WHERE ci_name = 'alicia'"), before);
  auto p = GetBucketPolicy(ctx_, "photos");
  ASSERT_TRUE(p);
  EXPECT_NE((*p)->ToString().find("arn:aws:iam::vorerero:user/div/Alicia"), std::string::npos) << (*p)->ToString();

  // Delete removes the profile, its password record, inline policies.
  ASSERT_EQ(CreateLoginProfile(ctx_, admin_, "pw-1", std::nullopt, "Alicia").Code, 0);
  // The user gets a profile and a policy but no access key, since a key would make the deletion
  // below answer 25.
  ASSERT_EQ(PutUserPolicy(ctx_, admin_, std::string(kAllowAllS3), "s3", "Alicia"), 0);
  auto got = GetUserPolicy(ctx_, admin_, "s3", "alicia");
  ASSERT_EQ(got.Code, 0);
  // The output carries the name as stored, not the "alicia" it was asked for with.
  EXPECT_EQ(got.Output->UserName, "Alicia");
  ASSERT_EQ(DeleteUser(ctx_, admin_, "alicia"), 0);
  EXPECT_EQ(GetUser(ctx_, admin_, "alicia").Code, 21);
  EXPECT_EQ(Count("SELECT count(*) FROM iam_login_profiles"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM iam_user_policies"), 0);
  // The fallback "unlisted" makes a failed listing differ from the expected empty one; an empty
  // fallback would let the failure pass as success.
  EXPECT_EQ(storage_->ListIAMUsers(ctx_).value_or(std::vector<std::string>{"unlisted"}), std::vector<std::string>{});
}

TEST_F(OperationsTest, AccessKeysResolveListAndProtectTheAdministrator) {
  const User u = MakeUser("keyed");
  auto second = CreateAccessKey(ctx_, u.Auth(), "");  // for the caller's own user
  ASSERT_EQ(second.Code, 164);                        // the caller has no IAM permission
  // Nothing but this policy changes between the two identical calls, so the second one's success
  // shows that the permission is taken from the current policies.
  ASSERT_EQ(PutUserPolicy(ctx_, admin_, std::string(kAllowAllIAM), "iam", "keyed"), 0);
  second = CreateAccessKey(ctx_, u.Auth(), "");
  ASSERT_EQ(second.Code, 0);
  EXPECT_EQ(second.Output->UserName, "keyed");

  auto resolved = GetAccessKeyUser(ctx_, u.KeyID);
  ASSERT_TRUE(resolved);
  EXPECT_EQ((*resolved)->UserName(), "keyed");
  // The row holds no secret, only the id of its storage, so this value comes from the secret
  // record.
  EXPECT_EQ((*resolved)->SecretAccessKey(), u.Secret);
  // No user name is given, and the key is not the caller's: the owner is found through the key.
  ASSERT_EQ(UpdateAccessKey(ctx_, admin_, u.KeyID, "Inactive", ""), 0);
  EXPECT_TRUE(GetAccessKeyUser(ctx_, u.KeyID)) << "inactive keys resolve too";
  auto lower = u.KeyID;
  lower[0] = 'a';
  // Key ids are matched with their case, unlike user names. One changed letter makes the key
  // unknown (141).
  EXPECT_EQ(CodeOf(GetAccessKeyUser(ctx_, lower).error()), 141);

  auto p1 = ListAccessKeys(ctx_, admin_, "", 1, "keyed");
  ASSERT_EQ(p1.Code, 0);
  ASSERT_EQ(p1.Output->AccessKeysMetadata.size(), 1u);
  EXPECT_TRUE(p1.Output->IsTruncated);
  // Key ids are generated, so either of the two may sort first. The listing goes by id and the
  // first page of one must end at the smaller.
  const std::string smaller = std::min(u.KeyID, second.Output->AccessKeyID);
  EXPECT_EQ(p1.Output->Marker, smaller);
  auto p2 = ListAccessKeys(ctx_, admin_, p1.Output->Marker, 1, "keyed");
  ASSERT_EQ(p2.Code, 0);
  ASSERT_EQ(p2.Output->AccessKeysMetadata.size(), 1u);
  EXPECT_FALSE(p2.Output->IsTruncated);

  auto [handle, c] = GetUserHandleByName(ctx_, "KEYED");
  ASSERT_EQ(c, 0);
  EXPECT_EQ(handle->Name(), "keyed");
  EXPECT_EQ(handle->AllAccessKeys().first.size(), 2u);
  // The first key was set inactive above, so the second is the only candidate, whichever id sorts
  // first.
  EXPECT_EQ(handle->FirstActiveKey().first->AccessKeyID(), second.Output->AccessKeyID);
  EXPECT_FALSE(handle->HasLoginProfile());
  EXPECT_EQ(handle->Signature(ctx_).error().Message(), "user \"keyed\" has no login profile");

  // A key without its secret record cannot be resolved.
  ASSERT_FALSE(storage_->Delete(ctx_, "iam/key/" + u.KeyID));
  // The row is still there and only its secret is gone, so the answer is the general failure 5,
  // not the 141 of an unknown key.
  EXPECT_EQ(CodeOf(GetAccessKeyUser(ctx_, u.KeyID).error()), 5);
  // One key without its secret fails the whole handle, even though the user's other key is intact.
  EXPECT_EQ(GetUserHandleByName(ctx_, "keyed").second, 5);

  // The administrator with one active and one inactive key may delete the
  // inactive one, never the last active one.
  auto admin = CreateAdministratorCredentials();
  ASSERT_TRUE(admin);
  const std::string first = admin->Handle->FirstActiveKey().first->AccessKeyID();
  const AuthParams adminByKey{.AccessKeyID = first};
  auto extra = CreateAccessKey(ctx_, adminByKey, "");
  ASSERT_EQ(extra.Code, 0);
  ASSERT_EQ(UpdateAccessKey(ctx_, adminByKey, extra.Output->AccessKeyID, "Inactive", ""), 0);
  // The extra key is inactive by now and does not count, so this is still the last active one.
  EXPECT_EQ(UpdateAccessKey(ctx_, adminByKey, first, "Inactive", ""), 164);
  EXPECT_EQ(DeleteAccessKey(ctx_, adminByKey, extra.Output->AccessKeyID, ""), 0);
  // The Read itself must succeed and find nothing: deleting a key removes its secret record along
  // with the row.
  EXPECT_FALSE(storage_->Read(ctx_, "iam/key/" + extra.Output->AccessKeyID)->has_value());
}

TEST_F(OperationsTest, LoginProfilesAndPasswords) {
  const User u = MakeUser("walker", {kAllowAllIAM});
  auto made = CreateLoginProfile(ctx_, admin_, "first-pass", std::nullopt, "walker");
  ASSERT_EQ(made.Code, 0);
  EXPECT_FALSE(made.Output->PasswordResetRequired);
  auto [profile, c] = GetUserLoginProfile(ctx_, "walker");
  ASSERT_EQ(c, 0);
  // bcrypt at cost 10, stored under the user id's hash.
  EXPECT_TRUE(profile->passwordInfo.passwordHash().starts_with("$2a$10$")) << profile->passwordInfo.passwordHash();
  EXPECT_FALSE(profile->VerifyLogin(ctx_, "wrong"));
  EXPECT_EQ(Count("SELECT count(*) FROM iam_login_profiles WHERE pw_last_used_date IS NULL"), 1)
      << "a wrong password records no use";
  auto key = profile->VerifyLogin(ctx_, "first-pass");
  ASSERT_TRUE(key);
  // The key handed out after a login is the password hash itself, so a changed password also
  // changes the key.
  EXPECT_EQ(*key, profile->passwordInfo.passwordHash());
  EXPECT_EQ(Count("SELECT count(*) FROM iam_login_profiles WHERE pw_last_used_date IS NULL"), 0);
  // A token check reads the same key and records no use.
  const int64_t used = Count(
      "SELECT extract(epoch FROM pw_last_used_date)::bigint * 1000000 + "
      "extract(microseconds FROM pw_last_used_date)::bigint % 1000000 FROM iam_login_profiles");
  auto handle = GetUserHandleByName(ctx_, "walker").first;
  ASSERT_TRUE(handle);
  // The same key again, this time reached through the user's handle instead of a login.
  EXPECT_EQ(*handle->Signature(ctx_), *key);
  // Whole seconds scaled to microseconds plus the fraction, so a change of a single microsecond
  // shows. extract(microseconds) includes the seconds, which the remainder drops: 28.5 s reads as
  // 28500000 and leaves 500000.
  EXPECT_EQ(Count("SELECT extract(epoch FROM pw_last_used_date)::bigint * 1000000 + "
                  "extract(microseconds FROM pw_last_used_date)::bigint % 1000000 FROM iam_login_profiles"),
            used);

  // A flag alone keeps the password; a new password replaces it.
  ASSERT_EQ(UpdateLoginProfile(ctx_, admin_, "", true, "walker"), 0);
  // The profile is loaded again for each check, because an object fetched earlier holds the values
  // of its own time.
  ASSERT_TRUE(GetUserLoginProfile(ctx_, "walker").first->VerifyLogin(ctx_, "first-pass"));
  EXPECT_TRUE(GetUserLoginProfile(ctx_, "walker").first->PasswordResetRequired());
  // Success would clear the flag, so the flag still being set afterwards shows that a wrong old
  // password (31) leaves the profile row unchanged.
  EXPECT_EQ(ChangePassword(ctx_, u.Auth(), "second-pass", "wrong"), 31);
  EXPECT_TRUE(GetUserLoginProfile(ctx_, "walker").first->PasswordResetRequired()) << "rolled back";
  ASSERT_EQ(ChangePassword(ctx_, u.Auth(), "second-pass", "first-pass"), 0);
  auto changed = GetUserLoginProfile(ctx_, "walker").first;
  EXPECT_FALSE(changed->PasswordResetRequired());
  EXPECT_TRUE(changed->VerifyLogin(ctx_, "second-pass"));
  EXPECT_FALSE(changed->VerifyLogin(ctx_, "first-pass"));

  // The console's forced change updates the profile in place.
  EXPECT_EQ(ChangeUserPassword(ctx_, *changed, "", "second-pass"), 75);
  // A wrong old password answers 164 on this path, where ChangePassword answers 31.
  EXPECT_EQ(ChangeUserPassword(ctx_, *changed, "third", "wrong"), 164);
  ASSERT_EQ(ChangeUserPassword(ctx_, *changed, "third-pass", "second-pass"), 0);
  // Uses the same object as before the change, without loading it again, so its hash must have
  // been replaced too.
  EXPECT_TRUE(changed->VerifyLogin(ctx_, "third-pass"));
  EXPECT_FALSE(changed->VerifyLogin(ctx_, "second-pass"));

  // 72 bytes is the longest password; a longer candidate never verifies.
  const std::string p72(72, 'p');
  ASSERT_EQ(UpdateLoginProfile(ctx_, admin_, p72, std::nullopt, "walker"), 0);
  auto longest = GetUserLoginProfile(ctx_, "walker").first;
  EXPECT_TRUE(longest->VerifyLogin(ctx_, p72));
  // bcrypt reads only the first 72 bytes, so these 73 would hash like the stored 72 and match. The
  // candidate's length has to be checked before hashing.
  EXPECT_FALSE(longest->VerifyLogin(ctx_, p72 + "p"));
  EXPECT_EQ(ChangePassword(ctx_, u.Auth(), "fourth-pass", p72 + "p"), 31) << "an old password past 72 bytes";
  EXPECT_EQ(ChangeUserPassword(ctx_, *longest, "fourth-pass", p72 + "p"), 164);
  EXPECT_TRUE(GetUserLoginProfile(ctx_, "walker").first->VerifyLogin(ctx_, p72));

  // The record lives under the user's id in the storage's IAM user records.
  auto uid = db_.QueryRow(ctx_, "SELECT id::text FROM iam_users WHERE name = 'walker'");
  ASSERT_TRUE(uid);
  const std::string id = *uid->Get<std::string>(0);
  auto record = storage_->ReadIAMUser(ctx_, id);
  // Two checks in one: the read succeeded, and it found a record.
  ASSERT_TRUE(record && *record);
  // Compares the whole text, which fixes the record's format: uid before hash, no blanks. The hash
  // is the one loaded before the two refused changes, so it also shows that they wrote nothing.
  EXPECT_EQ(**record, R"({"uid":")" + id + R"(","hash":")" + longest->passwordInfo.passwordHash() + R"("})");

  auto exists = CheckLoginProfileExistence(ctx_, admin_, "WALKER");
  ASSERT_EQ(exists.second, 0);
  // This answer repeats the name as the caller wrote it, unlike GetUserPolicy, which gives the
  // stored spelling.
  EXPECT_EQ(exists.first->UserName, "WALKER");
  EXPECT_TRUE(exists.first->Exists);

  ASSERT_EQ(DeleteLoginProfile(ctx_, admin_, "walker"), 0);
  EXPECT_EQ(GetUserLoginProfile(ctx_, "walker").second, 136);
  // The fallback "gone" is a present value, so a failed read fails the check and is not taken for
  // a removed record.
  EXPECT_FALSE(storage_->ReadIAMUser(ctx_, id).value_or("gone"));
}

TEST_F(OperationsTest, AdministratorCredentials) {
  auto first = CreateAdministratorCredentials();
  ASSERT_TRUE(first) << first.error().Message();
  // The first call creates both the key and the login profile; Existed tells it apart from the
  // repeated call below.
  EXPECT_FALSE(first->Existed);
  auto key = first->Handle->FirstActiveKey().first;
  ASSERT_TRUE(key);
  EXPECT_TRUE(first->Handle->HasLoginProfile());
  auto [profile, c] = GetUserLoginProfile(ctx_, "admin");
  ASSERT_EQ(c, 0);
  EXPECT_TRUE(profile->VerifyLogin(ctx_, key->SecretAccessKey())) << "the console password is the key's secret";
  auto resolved = GetAccessKeyUser(ctx_, key->AccessKeyID());
  ASSERT_TRUE(resolved);
  EXPECT_TRUE((*resolved)->IsAdmin());

  auto again = CreateAdministratorCredentials();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Existed);
  // A repeated call finds the existing credentials and adds no second key.
  EXPECT_EQ(Count("SELECT count(*) FROM iam_access_keys"), 1);

  // Keys all inactive and no profile: refused, nothing made.
  ASSERT_TRUE(db_.Exec(ctx_, "DELETE FROM iam_login_profiles"));
  ASSERT_TRUE(db_.Exec(ctx_, "UPDATE iam_access_keys SET status = 'Inactive'"));
  auto refusedCreds = CreateAdministratorCredentials();
  ASSERT_FALSE(refusedCreds);
  EXPECT_EQ(refusedCreds.error().Message(), "All user access keys are inactive");
  // The refusal must not leave half of the credentials behind: the profile deleted above stays
  // absent.
  EXPECT_EQ(Count("SELECT count(*) FROM iam_login_profiles"), 0);
}

// Fails every commit that changed the table: the operation's rows roll back
// at COMMIT, after its body succeeded.
void failCommitsOn(const pdb::DB& db, const std::string& table) {
  // Independent of the test's own contexts, so a cancelled request cannot stop the setup.
  const Context ctx = Context::Background();
  // A failing ASSERT leaves only this helper, and the calling test goes on. OR REPLACE lets a test
  // call the helper for several tables; the trigger can keep its name because trigger names are
  // per table.
  ASSERT_TRUE(db.Exec(ctx,
                      "CREATE OR REPLACE FUNCTION refuse_commit() RETURNS trigger AS $$ "
                      "BEGIN RAISE EXCEPTION 'refused at commit'; END $$ LANGUAGE plpgsql"));
  // DEFERRABLE INITIALLY DEFERRED, which PostgreSQL allows only for constraint triggers, holds the
  // exception back until COMMIT. Without it the INSERT or UPDATE would fail at once, inside the
  // body, and the path after a successful body would go untested. Deletes do not fire it.
  ASSERT_TRUE(db.Exec(ctx, "CREATE CONSTRAINT TRIGGER refuse_commit AFTER INSERT OR UPDATE ON " + table +
                               " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION refuse_commit()"));
}

TEST_F(OperationsTest, AFailedCommitChangesNoSecret) {
  // The user and the profile must exist before the triggers do, since their own commits would be
  // refused afterwards.
  const User u = MakeUser("walker", {kAllowAllIAM});
  ASSERT_EQ(CreateLoginProfile(ctx_, admin_, "first-pass", std::nullopt, "walker").Code, 0);
  failCommitsOn(db_, "iam_login_profiles");
  EXPECT_EQ(UpdateLoginProfile(ctx_, admin_, "second-pass", true, "walker"), 5);
  // The old password is right, so the operation gets as far as the commit and answers 5. A wrong
  // one would end earlier with 31 and prove nothing about the commit.
  EXPECT_EQ(ChangePassword(ctx_, u.Auth(), "second-pass", "first-pass"), 5);
  auto profile = GetUserLoginProfile(ctx_, "walker").first;
  ASSERT_TRUE(profile);
  // Validate only compares with the loaded hash. VerifyLogin would also record the use in
  // iam_login_profiles, and the trigger refuses that update. Its result is an error, so false
  // means that the password matches.
  EXPECT_FALSE(profile->passwordInfo.Validate("first-pass")) << "the password stays what the database says";

  failCommitsOn(db_, "iam_access_keys");
  auto made = CreateAccessKey(ctx_, admin_, "walker");
  EXPECT_EQ(made.Code, 5);
  // The body had already produced a key; changing resets the output so that the caller never
  // receives one that was rolled back.
  EXPECT_FALSE(made.Output);
  auto keys = db_.Query(ctx_, "SELECT id FROM iam_access_keys");
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 1) << "only the key made before";
  // No secret record is left behind for a key that never existed.
  EXPECT_EQ(storage_->List(ctx_, "iam/key").value_or(std::vector<std::string>{}), std::vector<std::string>{u.KeyID});
}

// Values in memory; like a database backend, every call fails once its
// context is done. onWrite runs after each successful write.
class ContextBoundBackend : public secrets::StorageBackend {
 public:
  // Runs in the writing thread after the lock is released. The mutex does not guard this member,
  // so set it only while no operation is running.
  std::function<void(const std::string&)> onWrite;

  // Refusing a finished context is what gives the abandoned-create test its force: a cleanup that
  // used the request's own context would fail here and leave the record behind. Deleting an absent
  // path succeeds.
  Error Delete(const Context& ctx, const std::string& path) override {
    if (ctx.Done()) return ctx.Err();
    std::lock_guard l(mu_);
    values_.erase(path);
    return {};
  }
  Result<std::vector<std::string>> List(const Context& ctx, const std::string& prefix) override {
    if (ctx.Done()) return Unexpected(ctx.Err());
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& [k, v] : values_) {
      // The added slash keeps sibling prefixes apart: for "iam/key", the path "iam/key/AB" gives
      // "AB", while "iam/keys/AB" does not match.
      if (k.starts_with(prefix + "/")) out.push_back(k.substr(prefix.size() + 1));
    }
    return out;
  }
  Result<std::optional<std::string>> Read(const Context& ctx, const std::string& path) override {
    if (ctx.Done()) return Unexpected(ctx.Err());
    std::lock_guard l(mu_);
    auto it = values_.find(path);
    // An absent path is a success with an empty value; only a finished context is an error.
    return it == values_.end() ? std::nullopt : std::optional(it->second);
  }
  Error Teardown() override { return {}; }
  Error Write(const Context& ctx, const std::string& path, const std::string& value) override {
    if (ctx.Done()) return ctx.Err();
    {
      // The inner scope frees the mutex before onWrite runs. A hook that called back into this
      // backend would otherwise block on a lock its own thread holds.
      std::lock_guard l(mu_);
      values_[path] = value;
    }
    // The value is already stored and the write still reports success, so a hook that cancels the
    // request leaves the caller with a record and a finished context.
    if (onWrite) onWrite(path);
    return {};
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> values_;
};

// A request whose caller goes away right after its record was stored, and
// whose commit fails: the record is still removed.
TEST_F(OperationsTest, ARecordOfAnAbandonedCreateIsRemoved) {
  // The false leaves out the access key, so the table must be empty again at the end.
  MakeUser("walker", {}, false);
  auto backend = std::make_shared<ContextBoundBackend>();
  auto storage = std::make_shared<secrets::SecretsStorage>("default", backend);
  // The fixture's service is running and would refuse another Start. The resets make room for one
  // that uses the backend above.
  ResetServiceForTest();
  secrets::ResetStoragesForTest();
  ASSERT_FALSE(secrets::AddStorage(*storage));
  ASSERT_FALSE(Start(db_, storage, "default", log_));

  // Set up after the user was made and the service started, so that only the two creations below
  // meet the triggers.
  failCommitsOn(db_, "iam_access_keys");
  failCommitsOn(db_, "iam_login_profiles");
  auto abandoned = [&](const std::function<APIErrorCode(const Context&)>& call) {
    auto [request, leave] = Context::WithCancel(Context::Background());
    // The first stored record cancels the request, which puts the cancellation between the
    // secret's write and the commit.
    backend->onWrite = [leave](const std::string&) { leave(); };
    // Only a failure is required, not a particular code: the cancelled context and the refused
    // commit can each end the operation.
    EXPECT_NE(call(request), 0);
    // Only the hook cancels this context. Had nothing been written, the empty listings at the end
    // would prove nothing.
    EXPECT_TRUE(request.Done()) << "a record was written";
    // The hook holds the cancel function of this one request and must not run for later writes.
    backend->onWrite = nullptr;
  };
  abandoned([&](const Context& c) { return CreateAccessKey(c, admin_, "walker").Code; });
  abandoned([&](const Context& c) { return CreateLoginProfile(c, admin_, "first-pass", std::nullopt, "walker").Code; });
  EXPECT_EQ(Count("SELECT count(*) FROM iam_access_keys"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM iam_login_profiles"), 0);
  // Listed with the test's own live context, because the backend refuses a finished one. As
  // before, "unlisted" keeps a failed listing from passing as empty.
  EXPECT_EQ(storage->ListIAMAccessKeys(ctx_).value_or(std::vector<std::string>{"unlisted"}),
            std::vector<std::string>{});
  EXPECT_EQ(storage->ListIAMUsers(ctx_).value_or(std::vector<std::string>{"unlisted"}), std::vector<std::string>{});
}

TEST_F(OperationsTest, AnOperationNeedsOneConnection) {
  ResetServiceForTest();
  // A pool of one connection: an operation that asked for a second while its transaction holds the
  // first would wait for itself.
  pdb::DB one(database_.NewPool(1), pdb::Flavor::kPostgres, pdb::Pool());
  ASSERT_FALSE(Start(one, storage_, "default", log_));
  // Turns such a wait into a failed test after 20 seconds instead of a hang.
  auto [bounded, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
  // The permission check and the loads run on the operation's transaction.
  EXPECT_EQ(CreateUser(bounded, admin_, "", "", {}, "solo").Code, 0);
  // Key creation loads an existing user and checks the permission as well, so it has more reads
  // that must share the transaction.
  EXPECT_EQ(CreateAccessKey(bounded, admin_, "solo").Code, 0);
  cancel();
  one.Close();
}

TEST_F(OperationsTest, ServiceStartsOnce) {
  // The fixture has already started the service; a different storage name makes no difference to
  // the refusal.
  EXPECT_EQ(Start(db_, storage_, "other", nullptr).Message(), "service already initialized");
  ResetServiceForTest();
  pdb::DB down(pdb::testing::PoolForURL("postgres://nobody@127.0.0.1:1/none?sslmode=disable&connect_timeout=2", 1),
               pdb::Flavor::kPostgres, pdb::Pool());
  // Start tries the database itself, so an unreachable one is reported here and not by the first
  // operation. The connect_timeout in the URL bounds the wait.
  EXPECT_EQ(Start(down, storage_, "default", nullptr).Message(), "can not verify database connectivity");
  // The failed Start left no service behind. All the arguments are valid, so 174 can only come
  // from the check that the service is started.
  EXPECT_EQ(CreateUser(ctx_, admin_, "", "", {}, "x").Code, 174);
}

}  // namespace
}  // namespace vorerero::iamsys::testing
