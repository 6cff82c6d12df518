/*
 * Checks the exact headers of both customer-key forms, the key length rule and the conversions
 * between the forms. Expected maps are compared whole, so an extra or missing header fails as
 * well. Pointer comparison shows when a conversion hands back its argument instead of a new
 * object.
 */
#include "s3client/pkg/encrypt/ssec.h"

#include <gtest/gtest.h>

namespace s3client::encrypt {
namespace {

TEST(SSECTest, HeadersOfTheCustomerKey) {
  auto sse = NewSSEC(std::string(32, 'k'));
  ASSERT_TRUE(sse) << sse.error().Message();
  EXPECT_EQ((*sse)->Type(), "SSE-C");
  Header h;
  (*sse)->Marshal(h);
  // Base64 of 32 'k' bytes and of their MD5 digest.
  const Header want = {
      {"X-Amz-Server-Side-Encryption-Customer-Algorithm", {"AES256"}},
      {"X-Amz-Server-Side-Encryption-Customer-Key", {"a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s="}},
      {"X-Amz-Server-Side-Encryption-Customer-Key-Md5", {"mT2HRsMGJ5IX5C+0rreZ8Q=="}},
  };
  EXPECT_EQ(h, want);
  // 31 and 33 sit right beside the accepted length; 0 and 16 cover an absent and a shorter key.
  for (size_t n : {0, 16, 31, 33}) EXPECT_FALSE(NewSSEC(std::string(n, 'k'))) << n;
}

}  // namespace
}  // namespace s3client::encrypt

namespace s3client::encrypt {
namespace {

// Stands in for a kind defined elsewhere, with a type text the test can choose.
class otherKind final : public ServerSide {
 public:
  explicit otherKind(std::string type) : type_(std::move(type)) {}
  void Marshal(Header&) const override {}
  std::string Type() const override { return type_; }

 private:
  std::string type_;
};

TEST(SSECTest, CopyFormWritesTheCopySourceHeadersAndConvertsBack) {
  std::shared_ptr<const ServerSide> plain = *NewSSEC(std::string(32, '\0'));
  auto copy = SSECopy(plain);
  ASSERT_NE(copy, plain);
  EXPECT_EQ(copy->Type(), "SSE-C");
  // Starts with two stale values under one name; the comparison below passes because Marshal
  // replaces them.
  Header h = {{"X-Amz-Copy-Source-Server-Side-Encryption-Customer-Key", {"old", "older"}}};
  copy->Marshal(h);
  const Header want = {
      {"X-Amz-Copy-Source-Server-Side-Encryption-Customer-Algorithm", {"AES256"}},
      {"X-Amz-Copy-Source-Server-Side-Encryption-Customer-Key", {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}},
      {"X-Amz-Copy-Source-Server-Side-Encryption-Customer-Key-Md5", {"cLyPS3KoaSFGi/joRB3OUQ=="}},
  };
  EXPECT_EQ(h, want);

  Header back, original;
  // SSE builds a new object here, so the round trip is compared by headers and not by pointer.
  SSE(copy)->Marshal(back);
  plain->Marshal(original);
  EXPECT_EQ(back, original);
  EXPECT_EQ(SSECopy(copy), copy);
  EXPECT_EQ(SSE(plain), plain);
  EXPECT_EQ(SSE(nullptr), nullptr);
  EXPECT_EQ(SSECopy(nullptr), nullptr);
  // "KMS" is turned away by the type text, while "SSE-C" passes that check and is turned away by
  // the cast.
  for (const char* type : {"KMS", "SSE-C"}) {
    std::shared_ptr<const ServerSide> other = std::make_shared<otherKind>(type);
    EXPECT_EQ(SSE(other), other) << type;
    EXPECT_EQ(SSECopy(other), other) << type;
  }
}

}  // namespace
}  // namespace s3client::encrypt
