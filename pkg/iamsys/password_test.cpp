// bcrypt hashes: cost, verification by the hash's own cost, refusals.
#include "pkg/iamsys/password.h"

#include <gtest/gtest.h>

namespace vorerero::iamsys {
namespace {

TEST(Passwords, HashAndCompare) {
  auto h = generatePasswordHash("correct horse");
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(h->size(), 60u);
  EXPECT_TRUE(h->starts_with("$2a$10$")) << *h;
  EXPECT_FALSE(comparePassword(*h, "correct horse"));
  EXPECT_EQ(comparePassword(*h, "correct horsf"), ErrPasswordMismatch);
  // A stored hash of another cost still verifies (this one is cost 4 of "abc").
  EXPECT_FALSE(comparePassword("$2a$04$abcdefghijklmnopqrstuuCi15uRb1eH7NAlJ/TgeJertyknQpYn2", "abc"))
      << "verification reads the cost from the hash";
  // No silent truncation past 72 bytes, in either direction.
  const std::string p72(72, 'p');
  auto h72 = generatePasswordHash(p72);
  ASSERT_TRUE(h72);
  EXPECT_FALSE(comparePassword(*h72, p72));
  EXPECT_EQ(comparePassword(*h72, p72 + "extra"), ErrPasswordMismatch);
  EXPECT_FALSE(generatePasswordHash(p72 + "p"));
  EXPECT_EQ(comparePassword(*h, std::string("correct\0horse", 13)), ErrPasswordMismatch);
  EXPECT_EQ(comparePassword("not a hash", "x"), ErrPasswordMismatch);

  PasswordInfo info("uid-1", "");
  ASSERT_FALSE(info.setPassword("pw"));
  PasswordInfo back;
  ASSERT_FALSE(back.UnmarshalJSON(info.MarshalJSON()));
  EXPECT_EQ(back.storageKey(), "uid-1");
  EXPECT_FALSE(back.Validate("pw"));
  EXPECT_TRUE(back.UnmarshalJSON("")) << "a missing record does not decode";
}

}  // namespace
}  // namespace vorerero::iamsys
