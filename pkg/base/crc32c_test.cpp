#include "pkg/base/crc32c.h"

#include <gtest/gtest.h>

#include <string>

namespace vorerero::crc32c {
namespace {

// The check value of CRC-32C (RFC 3720), then lengths around the 8-byte
// steps of the hardware form, which must agree with the table.
TEST(CRC32CTest, FormsAgree) {
  EXPECT_EQ(detail::Portable(0, "123456789"), 0xe3069283u);
  EXPECT_EQ(detail::Fast(0, "123456789"), 0xe3069283u);
  std::string data;
  for (int i = 0; i < 70; ++i) {
    EXPECT_EQ(detail::Fast(0, data), detail::Portable(0, data)) << "length " << i;
    data.push_back(static_cast<char>(i * 37 + 11));
  }
}

TEST(CRC32CTest, ExtendContinuesAStream) {
  EXPECT_EQ(Extend(Value("12345"), "6789"), 0xe3069283u);
  EXPECT_EQ(detail::Portable(detail::Portable(0, "1"), "23456789"), 0xe3069283u);
  EXPECT_EQ(Extend(Value("123456789"), ""), 0xe3069283u);
}

}  // namespace
}  // namespace vorerero::crc32c
