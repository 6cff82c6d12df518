/*
 * Checks the version and variant digits, the round trip through text, and inputs that parsing must
 * refuse.
 */
#include "pkg/base/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace vorerero {
namespace {

TEST(UUIDTest, RandomIsVersion4AndDistinct) {
  std::set<UUID> seen;
  for (int i = 0; i < 100; ++i) {
    UUID u = UUID::NewRandom();
    std::string s = u.String();
    ASSERT_EQ(s.size(), 36u);
    EXPECT_EQ(s[14], '4');
    // Character 19 starts the fourth group: the top two bits of byte 8 are 10, which leaves 8, 9,
    // a or b.
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos);
    EXPECT_EQ(UUID::Parse(s).value(), u);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(UUIDTest, ParseFormsAndErrors) {
  auto u = UUID::Parse("9BC1E18E-63E5-4C0F-83BD-E7B57D5F2AAD");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->String(), "9bc1e18e-63e5-4c0f-83bd-e7b57d5f2aad");
  EXPECT_TRUE(UUID().IsNil());
  EXPECT_EQ(UUID().String(), "00000000-0000-0000-0000-000000000000");
  // In turn: empty, no dashes, a last digit that is not hex, and an underscore where the last dash
  // belongs.
  for (const char* bad : {"", "9bc1e18e63e54c0f83bde7b57d5f2aad", "9bc1e18e-63e5-4c0f-83bd-e7b57d5f2aaz",
                          "9bc1e18e-63e5-4c0f-83bd_e7b57d5f2aad"}) {
    EXPECT_FALSE(UUID::Parse(bad)) << bad;
  }
  EXPECT_FALSE(UUID::FromBytes("short"));
}

}  // namespace
}  // namespace vorerero
