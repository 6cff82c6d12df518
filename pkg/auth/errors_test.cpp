/*
 * Pins the exact texts of the two key-length errors, with their limits 3 and 8, and that the two
 * values compare unequal.
 */
#include "pkg/auth/errors.h"

#include <gtest/gtest.h>

namespace vorerero::auth {
namespace {

TEST(AuthErrors, MessagesCarryTheMinimumLengths) {
  EXPECT_EQ(ErrInvalidAccessKeyLength.Message(), "access key must be minimum 3 or more characters long");
  EXPECT_EQ(ErrInvalidSecretKeyLength.Message(), "secret key must be minimum 8 or more characters long");
  EXPECT_NE(ErrInvalidAccessKeyLength, ErrInvalidSecretKeyLength);
}

}  // namespace
}  // namespace vorerero::auth
