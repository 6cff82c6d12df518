/*
 * Checks the static key rules, the text of each signature type, and the holder's caching. The
 * caching test drives a Credentials holder with a provider whose failure can be switched off, and
 * reads from the key's number which retrieval a value came from.
 */
#include "s3client/pkg/credentials/credentials.h"

#include <gtest/gtest.h>

namespace s3client::credentials {
namespace {

TEST(CredentialsTest, StaticKeys) {
  struct Case {
    std::string id, secret;
    bool ok;
    SignatureType type;
  };
  const Case cases[] = {
      {"AK", "SK", true, SignatureType::SignatureV2},
      {"", "", true, SignatureType::SignatureAnonymous},
      {"AK", "", false, {}},
      {"", "SK", false, {}},
  };
  for (const auto& c : cases) {
    // Built with V2 so that the row of two empty keys shows the requested type being replaced by
    // anonymous.
    auto v = NewStaticV2(c.id, c.secret, "")->Get();
    ASSERT_EQ(v.has_value(), c.ok) << c.id << "/" << c.secret;
    if (c.ok) {
      EXPECT_EQ(v->SignerType, c.type);
    } else {
      EXPECT_EQ(v.error(), ErrIncompleteStaticKeys);
    }
  }
}

TEST(CredentialsTest, SignatureTypeText) {
  EXPECT_EQ(String(SignatureType::SignatureDefault), "S3v4");
  EXPECT_EQ(String(SignatureType::SignatureV4), "S3v4");
  EXPECT_EQ(String(SignatureType::SignatureV2), "S3v2");
  EXPECT_EQ(String(SignatureType::SignatureV4Streaming), "S3v4Streaming");
  // 7 matches no enumerator and so takes the default branch.
  EXPECT_EQ(String(static_cast<SignatureType>(7)), "Anonymous");
}

class flakyProvider : public Provider {
 public:
  bool IsExpired() override { return false; }
  vorerero::Result<Value> Retrieve() override {
    // Failed calls count too: one failure and then a success gives "k2".
    ++calls;
    if (fail) return vorerero::Unexpected(vorerero::errors::New("down"));
    return Value{.AccessKeyID = "k" + std::to_string(calls), .SecretAccessKey = "s"};
  }
  bool fail = true;
  int calls = 0;
};

TEST(CredentialsTest, FailedRetrieveChangesNothing) {
  auto p = std::make_shared<flakyProvider>();
  Credentials c(p);
  EXPECT_FALSE(c.Get());
  // The provider reports no expiry, so this is the refresh flag surviving the failure.
  EXPECT_TRUE(c.IsExpired());
  p->fail = false;
  auto v = c.Get();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->AccessKeyID, "k2");
  EXPECT_FALSE(c.IsExpired());
  EXPECT_EQ(c.Get()->AccessKeyID, "k2") << "cached";
  c.Expire();
  EXPECT_EQ(c.Get()->AccessKeyID, "k3");
}

}  // namespace
}  // namespace s3client::credentials
