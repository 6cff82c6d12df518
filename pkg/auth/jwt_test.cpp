/*
 * Checks signing and parsing against each other, and parsing against a published token so that a
 * mistake shared by Sign and Parse would still show. Most cases pass a compact token and a key
 * function to Parse, then compare the failure with one of the error constants, so a token refused
 * for the wrong reason fails too.
 */
#include "pkg/auth/jwt.h"

#include <gtest/gtest.h>

namespace vorerero::auth::jwt {
namespace {

using clock = std::chrono::system_clock;

// The lambda keeps its own copy of the key, because callers pass temporaries that are gone once
// the full expression ends.
Keyfunc fixedKey(const std::string& key) {
  return [key](const Token&) -> Result<std::string> { return key; };
}

// RFC 7515 A.1 uses HS256 with a JWK key; this is the widely published
// jwt.io example token for the secret "your-256-bit-secret".
constexpr std::string_view kJwtIoExample =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
    "eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2MjM5MDIyfQ."
    "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";

TEST(Jwt, VerifiesAPublishedToken) {
  auto t = Parse(kJwtIoExample, fixedKey("your-256-bit-secret"));
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->Claims["sub"], "1234567890");
  auto c = StandardClaims::FromJSON(t->Claims);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->IssuedAt, 1516239022);
  // The same text under another key must fail on the signature alone, since its form was accepted
  // above.
  EXPECT_EQ(Parse(kJwtIoExample, fixedKey("other")).error(), ErrSignatureInvalid);
}

TEST(Jwt, RoundTripsEachHmacAndRefusesOthers) {
  for (const char* alg : {"HS256", "HS384", "HS512"}) {
    auto s = Sign(StandardClaims{.Subject = "u"}.ToJSON(), alg, "k");
    ASSERT_TRUE(s);
    auto t = Parse(*s, fixedKey("k"));
    ASSERT_TRUE(t) << alg;
    EXPECT_EQ(t->Alg(), alg);
  }
  EXPECT_FALSE(Sign({}, "RS256", "k"));
  // {"alg":"none"} with an empty signature.
  EXPECT_EQ(Parse("eyJhbGciOiJub25lIn0.e30.", fixedKey("k")).error(), ErrTokenUnverifiable);
}

TEST(Jwt, MalformedTokens) {
  // The list has texts with too few and too many parts, and three-part texts whose content is
  // refused before any signature check.
  for (std::string_view t : {"", "a.b", "a.b.c.d", "e30.e30", "!!.e30.x", "e30.W10.x"}) {
    EXPECT_EQ(Parse(t, fixedKey("k")).error(), ErrTokenMalformed) << t;
  }
}

TEST(Jwt, TimeChecksWhenAsked) {
  int64_t now = clock::to_time_t(clock::now());
  struct Case {
    StandardClaims c;
    Error want;
  };
  // Zero times are not written, so each token carries a single time claim. The 60 second margin
  // keeps a slow run from changing the outcome; an empty Error stands for success.
  const Case cases[] = {
      {{.ExpiresAt = now + 60}, {}},
      {{.ExpiresAt = now - 60}, ErrTokenExpired},
      {{.NotBefore = now + 60}, ErrTokenNotValidYet},
      {{.IssuedAt = now + 60}, ErrTokenUsedBeforeIssued},
  };
  for (const auto& c : cases) {
    auto s = Sign(c.c.ToJSON(), "HS512", "k");
    ASSERT_TRUE(s);
    auto t = Parse(*s, fixedKey("k"));
    EXPECT_EQ(t ? Error{} : t.error(), c.want) << c.c.ToJSON();
    // Parsing the same token without time checks shows that the time claim was the sole reason for
    // refusal.
    EXPECT_TRUE(Parse(*s, fixedKey("k"), {.checkTimes = false})) << "no time checks";
  }
}

// Time claims are read before the signature is checked (a key function may
// read the claims), so one that no 64-bit second count holds is malformed.
TEST(Jwt, TimeClaimsOutOfRangeAreMalformed) {
  // The last value is only just too large: 9.3e18 against a 64-bit maximum of about 9.22e18.
  for (const char* claims : {R"({"exp":1e300})", R"({"iat":-1e300})", R"({"nbf":9.3e18})"}) {
    auto c = StandardClaims::FromJSON(nlohmann::json::parse(claims));
    ASSERT_FALSE(c) << claims;
    EXPECT_EQ(c.error(), ErrTokenMalformed);
    // Signing the raw JSON bypasses StandardClaims, so the bad number reaches Parse under a valid
    // signature.
    auto s = Sign(nlohmann::json::parse(claims), "HS256", "k");
    ASSERT_TRUE(s);
    auto t = Parse(*s, fixedKey("k"));
    ASSERT_FALSE(t) << claims;
    EXPECT_EQ(t.error(), ErrTokenMalformed);
  }
  // A fraction is allowed and dropped: 1700000000.75 reads as 1700000000.
  auto c = StandardClaims::FromJSON(nlohmann::json::parse(R"({"exp":1700000000.75})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ExpiresAt, 1700000000);
}

TEST(Jwt, KeyFunctionErrorIsReturnedAsIs) {
  auto s = Sign(StandardClaims{.Subject = "u"}.ToJSON(), "HS512", "k");
  ASSERT_TRUE(s);
  const Error mine = errors::New("no key");
  auto t = Parse(*s, [&](const Token&) -> Result<std::string> { return Unexpected(mine); });
  EXPECT_EQ(t.error(), mine);
}

}  // namespace
}  // namespace vorerero::auth::jwt
