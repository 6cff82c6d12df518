/*
 * Runs the console tokens against a fake IAM service whose password table supplies the
 * verification key. Tokens come from AuthenticateVorereroJWT or are signed by hand where a test
 * needs a chosen expiry or audience. Changing the table between two checks of one token shows that
 * the key is looked up each time and not kept.
 */
#include "cmd/auth/console_tokens.h"

#include <gtest/gtest.h>

#include "cmd/auth/auth_test_fixture.h"
#include "cmd/errors/api_error_values.h"

namespace vorerero::cmd {
namespace {

using namespace std::chrono_literals;

// Stands in for the IAM login profile. Its "stored-hash" must match the fixture's entry for alice,
// because one signs the token and the other verifies it.
class profile final : public LoginProfile {
 public:
  Result<std::string> VerifyLogin(const Context&, const std::string& password) override {
    if (password != "right") return Unexpected(errors::New("password mismatch"));
    return std::string("stored-hash");
  }
  std::string UserName() const override { return "alice"; }
};

int64_t nowSec() { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); }

class ConsoleTokensTest : public ::testing::Test {
 protected:
  ConsoleTokensTest() { iam_.passwords["alice"] = "stored-hash"; }
  testing::FakeIAM iam_{{}};
};

TEST_F(ConsoleTokensTest, LoginTokenLivesUntilThePasswordChanges) {
  profile p;
  EXPECT_EQ(AuthenticateVorereroJWT(Context::Background(), p, "wrong", 24h).error().Message(), "password mismatch");
  auto token = AuthenticateVorereroJWT(Context::Background(), p, "right", 24h);
  ASSERT_TRUE(token);
  auto parsed = parseJWTWithClaims(*token);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Alg(), "HS512");
  auto claims = auth::jwt::StandardClaims::FromJSON(parsed->Claims).value();
  EXPECT_EQ(claims.Subject, "alice");
  // 24h is 86400 seconds.
  EXPECT_NEAR(static_cast<double>(claims.ExpiresAt - claims.IssuedAt), 86400, 1);

  http::Request r;
  http::HeaderSet(r.Header, "Authorization", "bEaReR " + *token);
  EXPECT_TRUE(webTokenCheck(r));
  // The same request fails once the hash differs: the signature no longer verifies, which is the
  // general authentication error.
  iam_.passwords["alice"] = "new-hash";
  EXPECT_FALSE(webTokenCheck(r));
  EXPECT_EQ(parseJWTWithClaims(*token).error(), errAuthenticationFailed);
  // With no entry at all the key function itself fails, and its own message comes through.
  iam_.passwords.erase("alice");
  EXPECT_EQ(parseJWTWithClaims(*token).error().Message(), "unable to retrieve signature for user alice");
  http::Request none;
  EXPECT_EQ(webRequestAuthenticate(none).error(), errTokenMissing);
}

TEST_F(ConsoleTokensTest, ExpiredTokenPassesTheParseButNotTheTimeChecks) {
  // Signed with the right key, so the expiry five seconds ago is its only defect; the two parses
  // differ just in their time checks.
  auto t = auth::jwt::Sign(auth::jwt::StandardClaims{.ExpiresAt = nowSec() - 5, .Subject = "alice"}.ToJSON(), "HS512",
                           "stored-hash");
  ASSERT_TRUE(t);
  EXPECT_TRUE(parseJWTWithClaims(*t));
  EXPECT_EQ(auth::jwt::Parse(*t, VorereroIamFuncCallback).error(), auth::jwt::ErrTokenExpired);
}

TEST_F(ConsoleTokensTest, DownloadLinks) {
  auto make = [](int64_t exp, std::string aud) {
    return auth::jwt::Sign(
               auth::jwt::StandardClaims{.Audience = std::move(aud), .ExpiresAt = exp, .Issuer = "alice"}.ToJSON(),
               "HS512", "stored-hash")
        .value();
  };
  std::string token = make(nowSec() + 600, "host:9000/vorerero/download/b/k");
  http::Request r;
  r.Host = "host:9000";
  r.URL.Path = "/vorerero/download/b/k";
  r.URL.RawQuery = "token=" + token;
  // An Error that tests false means success.
  EXPECT_FALSE(ValidateTokenURLPathWithRequest(token, r));
  EXPECT_EQ(GetIssuerFromToken(token).value(), "alice");

  // The added parameter makes the URI longer than the audience plus its token, though the token
  // itself is still valid.
  auto extra = r;
  extra.URL.RawQuery += "&x=1";
  EXPECT_EQ(ValidateTokenURLPathWithRequest(token, extra), errAuthenticationFailed);
  auto otherHost = r;
  otherHost.Host = "other:9000";
  EXPECT_EQ(ValidateTokenURLPathWithRequest(token, otherHost), errAuthenticationFailed);

  // The audience already has a query, so the token must follow with "&".
  std::string withQuery = make(nowSec() + 600, "host:9000/vorerero/download/b/k?v=1");
  r.URL.RawQuery = "v=1&token=" + withQuery;
  EXPECT_FALSE(ValidateTokenURLPathWithRequest(withQuery, r));

  std::string expired = make(nowSec() - 5, "host:9000/vorerero/download/b/k");
  r.URL.RawQuery = "token=" + expired;
  // Host and URI match, so the refusal comes from the parser's time check, before the comparison.
  EXPECT_EQ(ValidateTokenURLPathWithRequest(expired, r), auth::jwt::ErrTokenExpired);
}

TEST_F(ConsoleTokensTest, OnlyHmacTokensNameTheirSubject) {
  // {"alg":"RS256","typ":"JWT"}.{"sub":"alice"}.x
  auto t = auth::jwt::ParseUnverified("eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJhbGljZSJ9.eA");
  ASSERT_TRUE(t);
  // The signature is never checked here; the algorithm named in the header is enough to refuse.
  EXPECT_EQ(ExtractTokenSubject(*t).error().Message(), "unexpected signing method: RS256");
}

}  // namespace
}  // namespace vorerero::cmd
