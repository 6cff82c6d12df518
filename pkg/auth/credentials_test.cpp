/*
 * Covers the validity rules, equality, the JSON form and the making of new key pairs. Expiry times
 * are set relative to the current clock, an hour or a second away, so the results don't depend on
 * the date of the run. Tokens made here are read back through the JWT parser, which ties the
 * signing side to the checking side.
 */
#include "pkg/auth/credentials.h"

#include <gtest/gtest.h>

#include "pkg/auth/jwt.h"

namespace vorerero::auth {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::system_clock;

// The keys "abc" and "12345678" have exactly the minimum lengths, 3 and 8, so the rows with one
// byte less show where each limit lies. The rows without a Status show that an empty one counts as
// enabled.
TEST(Credentials, ValidityTable) {
  struct Case {
    Credentials c;
    bool valid;
  };
  const Case cases[] = {
      {{.AccessKey = "abc", .SecretKey = "12345678"}, true},
      {{.AccessKey = "abc", .SecretKey = "12345678", .Status = "enabled"}, true},
      {{.AccessKey = "abc", .SecretKey = "12345678", .Status = "disabled"}, false},
      {{.AccessKey = "ab", .SecretKey = "12345678"}, false},
      {{.AccessKey = "abc", .SecretKey = "1234567"}, false},
      {{.AccessKey = "abc", .SecretKey = "12345678", .Expiration = timeSentinel}, true},
      {{.AccessKey = "abc", .SecretKey = "12345678", .Expiration = clock::now() + 1h}, true},
      {{.AccessKey = "abc", .SecretKey = "12345678", .Expiration = clock::now() - 1s}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.c.IsValid(), c.valid) << c.c.AccessKey << "/" << c.c.SecretKey << "/" << c.c.Status;
  EXPECT_FALSE(Credentials{}.IsExpired());
  EXPECT_FALSE(Credentials{.Expiration = timeSentinel}.IsExpired());
}

TEST(Credentials, EqualNeedsTheOtherValidAndAllThreeTexts) {
  Credentials a{.AccessKey = "abc", .SecretKey = "12345678", .SessionToken = "t"};
  Credentials b = a;
  EXPECT_TRUE(a.Equal(b));
  b.SessionToken = "u";
  EXPECT_FALSE(a.Equal(b));
  b = a;
  // b still has the same three texts as a, so only its expiry can make the comparison fail.
  b.Expiration = clock::now() - 1h;
  EXPECT_FALSE(a.Equal(b)) << "expired other";
  b = a;
  b.SecretKey = "12345679";
  EXPECT_FALSE(a.Equal(b));
}

TEST(Credentials, JSONLeavesOutEmptyMembers) {
  nlohmann::json j = Credentials{.AccessKey = "a", .Status = "enabled"};
  EXPECT_EQ(j.dump(), R"({"accessKey":"a","status":"enabled"})");
}

TEST(Credentials, NewCredentialsWithoutExpiryHaveNoToken) {
  // The empty secret does no harm here: without an exp claim the function returns before it signs.
  auto c = GetNewCredentialsWithMetadata({}, "");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->AccessKey.size(), 20u);
  EXPECT_EQ(c->SecretKey.size(), 40u);
  EXPECT_EQ(c->AccessKey.find_first_not_of(alphaNumericTable), std::string::npos);
  EXPECT_EQ(c->SecretKey.find('/'), std::string::npos);
  EXPECT_EQ(c->Status, "enabled");
  EXPECT_EQ(c->Expiration, timeSentinel);
  EXPECT_TRUE(c->SessionToken.empty());
  EXPECT_TRUE(c->IsValid());
  auto d = GetNewCredentialsWithMetadata({}, "");
  ASSERT_TRUE(d);
  EXPECT_NE(c->AccessKey, d->AccessKey);
}

TEST(Credentials, NewCredentialsWithExpiryCarryASignedToken) {
  int64_t exp = std::chrono::duration_cast<std::chrono::seconds>((clock::now() + 1h).time_since_epoch()).count();
  // The same instant as an integer, a float and a decimal text. The 0.7 must be cut off, not
  // rounded up, or the expiry would be one second late.
  for (const auto& v :
       {nlohmann::json(exp), nlohmann::json(static_cast<double>(exp) + 0.7), nlohmann::json(std::to_string(exp))}) {
    auto c = GetNewCredentialsWithMetadata({{"exp", v}, {"sub", "u"}}, "token-secret");
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(clock::to_time_t(c->Expiration), exp) << v;
    // The key function hands back the secret used for signing, so parsing succeeds only if the
    // signature matches the header and claims.
    auto t = jwt::Parse(c->SessionToken, [](const jwt::Token&) -> Result<std::string> { return "token-secret"; });
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->Alg(), "HS512");
    EXPECT_EQ(t->Claims["accessKey"], c->AccessKey);
    EXPECT_EQ(t->Claims["sub"], "u");
  }
  // An array is neither number nor text and gets the fixed message; "12x" is text but fails in the
  // number parser, with a different message.
  auto bad = GetNewCredentialsWithMetadata({{"exp", nlohmann::json::array()}}, "s");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid expiry value");
  EXPECT_FALSE(GetNewCredentialsWithMetadata({{"exp", "12x"}}, "s"));
}

}  // namespace
}  // namespace vorerero::auth
