#include "cmd/webrpc/checks.h"

#include <gtest/gtest.h>

#include "cmd/auth/auth_test_fixture.h"
#include "cmd/webrpc/answers.h"
#include "pkg/base/encoding.h"

namespace vorerero::cmd::webrpc {
namespace {

int64_t nowSec() { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); }

std::string token(const std::string& alg, const std::string& key, int64_t expiresAt, const std::string& sub = "alice") {
  auto t = auth::jwt::Sign(
      auth::jwt::StandardClaims{.ExpiresAt = expiresAt, .IssuedAt = nowSec() - 10, .Subject = sub}.ToJSON(), alg, key);
  return t ? *t : "";
}

// header.payload. with "alg" "none": no signature at all.
std::string unsignedToken() {
  auto b64 = [](std::string_view s) {
    using namespace encoding;
    return Base64Encode(s, Base64Alphabet::kURL, Padding::kRaw);
  };
  return b64(R"({"alg":"none","typ":"JWT"})") + "." +
         b64(R"({"sub":"alice","exp":)" + std::to_string(nowSec() + 3600) + "}") + ".";
}

class WebChecksTest : public ::testing::Test {
 protected:
  WebChecksTest() { iam_.passwords["alice"] = "stored-hash"; }
  testing::FakeIAM iam_{{}};
};

TEST_F(WebChecksTest, TheLoginCheckTakesOnlyAValidConsoleToken) {
  const int64_t later = nowSec() + 3600;
  struct Case {
    const char* what;
    std::string authorization;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"no header", "", false},
      {"HS512 by the login signature", "Bearer " + token("HS512", "stored-hash", later), true},
      {"HS256 by the login signature", "Bearer " + token("HS256", "stored-hash", later), true},
      {"the prefix in any case", "bEaReR " + token("HS512", "stored-hash", later), true},
      {"expired", "Bearer " + token("HS512", "stored-hash", nowSec() - 5), false},
      {"another key", "Bearer " + token("HS512", "old-hash", later), false},
      {"alg none", "Bearer " + unsignedToken(), false},
      {"a user without a login profile", "Bearer " + token("HS512", "stored-hash", later, "bob"), false},
      {"the prefix alone", "Bearer ", false},
      {"not a token", "Bearer x.y.z", false},
  };
  for (const Case& c : cases) {
    http::Request r;
    if (!c.authorization.empty()) http::HeaderSet(r.Header, "Authorization", c.authorization);
    Error err = isS3ActionAllowed(Context::Background(), r, "", "", "");
    if (c.passes) {
      EXPECT_FALSE(err) << c.what << ": " << err.Message();
    } else {
      EXPECT_EQ(fromError(err).Code, 403) << c.what;
      EXPECT_EQ(fromError(err).Message, "Access Denied.") << c.what;
    }
  }
  EXPECT_FALSE(iam_.lastIAM) << "an empty action asks no policy";
}

TEST_F(WebChecksTest, ExtraConditionValuesReplaceTheCallersAndARefusalIsAccessDenied) {
  http::Request r;
  http::HeaderSet(r.Header, "Authorization", "Bearer " + token("HS512", "stored-hash", nowSec() + 3600));
  http::HeaderSet(r.Header, "User-Agent", "console");
  ASSERT_FALSE(isS3ActionAllowed(Context::Background(), r, "s3:GetObject", "b", "k", {{"versionid", {"v1"}}}));
  ASSERT_TRUE(iam_.lastIAM);
  EXPECT_EQ(iam_.lastIAM->Action, "s3:GetObject");
  EXPECT_EQ(iam_.lastIAM->BucketName, "b");
  EXPECT_EQ(iam_.lastIAM->ObjectName, "k");
  EXPECT_EQ(iam_.lastIAM->IamArgs->UserName, "alice");
  EXPECT_EQ(iam_.lastIAM->ConditionValues.at("versionid"), std::vector<std::string>{"v1"});
  ASSERT_FALSE(isS3ActionAllowed(Context::Background(), r, "s3:GetObject", "b", "k", {{"UserAgent", {"mine"}}}));
  EXPECT_EQ(iam_.lastIAM->ConditionValues.at("UserAgent"), std::vector<std::string>{"mine"});
  iam_.allow = false;
  EXPECT_EQ(fromError(isS3ActionAllowed(Context::Background(), r, "s3:GetObject", "b", "k")).Code, 403);
}

TEST(GetJSON2FromIAMError, AccessDeniedTheDescriptorOrServiceFailure) {
  struct Case {
    iamsys::APIErrorCode code;
    int64_t status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {164, 403, "Access Denied."},
      {21, 404, "NoSuchEntity: The user does not exist"},
      {74, 400, "ValidationError: NewPassword has invalid password syntax"},
      {9999, 500, "ServiceFailure: The request processing has failed because of an unknown error"},
  };
  for (const Case& c : cases) {
    jsonRPCError e = getJSON2FromIAMError(c.code);
    EXPECT_EQ(e.Code, c.status) << c.code;
    EXPECT_EQ(e.Message, c.message) << c.code;
  }
}

}  // namespace
}  // namespace vorerero::cmd::webrpc
