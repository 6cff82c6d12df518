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
  for (size_t n : {0, 16, 31, 33}) EXPECT_FALSE(NewSSEC(std::string(n, 'k'))) << n;
}

}  // namespace
}  // namespace s3client::encrypt
