/*
 * Exercises the assertion macros and matchers on both a bare Error and a Result, in success and in
 * failure. The shared helpers supply a wrapped error, a Result holding it and a plain value.
 * Failing assertions run inside the gtest-spi macros, which catch the expected failure and look
 * for the given text in its message.
 */
#include "pkg/base/testing/error_matchers.h"

#include <gtest/gtest-spi.h>

#include <sstream>
#include <string>

namespace vorerero {
namespace {

using ::testing::Not;
using ::testing::StartsWith;
using vorerero::testing::HasMessage;
using vorerero::testing::IsError;
using vorerero::testing::IsOk;

const Error ErrTarget = errors::New("target failure");
// Lets the tests show that IsError does not compare message text.
const Error ErrOther = errors::New("target failure");  // same text, other identity

// The statements of EXPECT_FATAL_FAILURE may not use locals.
Error failing() { return errors::Errorf("opening {}: {}", "/data", ErrTarget); }
Result<int> failingResult() { return Unexpected(failing()); }
Result<int> fortyTwo() { return 42; }

// Returns only what the matcher wrote to the listener; whether it matched is ignored.
template <class M, class V>
std::string explain(const M& matcher, const V& value) {
  ::testing::StringMatchResultListener listener;
  ::testing::ExplainMatchResult(matcher, value, &listener);
  return listener.str();
}

TEST(ErrorAssertionsTest, PassOnSuccessOfEitherKind) {
  ASSERT_OK(Error());
  EXPECT_OK(fortyTwo());
  ASSERT_OK_AND_ASSIGN(int v, fortyTwo());
  EXPECT_EQ(v, 42);
  // The macro pastes its first argument in front of an equals sign, so a plain name assigns. Its
  // temporary is named after the line number, which lets both uses share this scope.
  ASSERT_OK_AND_ASSIGN(v, Result<int>(7));  // assigns an existing variable
  EXPECT_EQ(v, 7);
}

TEST(ErrorAssertionsTest, FailureNamesTheExpressionAndTheError) {
  EXPECT_FATAL_FAILURE(ASSERT_OK(failing()), "failing() failed: opening /data: target failure");
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(failingResult()), "failingResult() failed: opening /data: target failure");
  EXPECT_FATAL_FAILURE(
      {
        ASSERT_OK_AND_ASSIGN(int v, failingResult());
        (void)v;
      },
      "failingResult() failed: opening /data: target failure");
}

TEST(ErrorAssertionsTest, AssignStopsTheTestBeforeUsingTheValue) {
  // Static because the statement below runs in a function of its own, which cannot see automatic
  // locals.
  static bool reached = false;
  EXPECT_FATAL_FAILURE(
      {
        ASSERT_OK_AND_ASSIGN(int v, failingResult());
        reached = v >= 0;
      },
      "target failure");
  // Still false because the macro returns before the value is taken out of the failed Result.
  EXPECT_FALSE(reached);
}

TEST(ErrorMatchersTest, IsErrorFollowsWrappingAndComparesIdentity) {
  EXPECT_THAT(ErrTarget, IsError(ErrTarget));
  EXPECT_THAT(failing(), IsError(ErrTarget));
  EXPECT_THAT(failingResult(), IsError(ErrTarget));
  EXPECT_THAT(failing(), Not(IsError(ErrOther)));
  EXPECT_THAT(Error(), Not(IsError(ErrTarget)));
  EXPECT_THAT(fortyTwo(), Not(IsError(ErrTarget)));
}

TEST(ErrorMatchersTest, IsOkOnBothKinds) {
  EXPECT_THAT(Error(), IsOk());
  EXPECT_THAT(fortyTwo(), IsOk());
  EXPECT_THAT(failing(), Not(IsOk()));
  EXPECT_THAT(failingResult(), Not(IsOk()));
}

TEST(ErrorMatchersTest, HasMessageTakesTextOrAMatcher) {
  EXPECT_THAT(failing(), HasMessage("/data"));
  EXPECT_THAT(failingResult(), HasMessage(StartsWith("opening ")));
  EXPECT_THAT(failing(), Not(HasMessage("elsewhere")));
  // Every string contains the empty one, so only the matcher's check for success can reject this.
  EXPECT_THAT(Error(), Not(HasMessage("")));  // success has no message to match
}

TEST(ErrorMatchersTest, MismatchExplainsWithTheActualMessage) {
  // The message is written before the identity check, so it appears even though ErrOther reads the
  // same as the wrapped error.
  EXPECT_EQ(explain(IsError(ErrOther), failing()), "whose message is \"opening /data: target failure\"");
  EXPECT_EQ(explain(IsError(ErrTarget), fortyTwo()), "which is success");
  EXPECT_EQ(explain(HasMessage("x"), Error()), "which is success");
  EXPECT_EQ(::testing::DescribeMatcher<Error>(IsError(ErrTarget)), "is an error that is or wraps \"target failure\"");
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(failing(), IsError(ErrOther)), "opening /data: target failure");
}

TEST(ErrorMatchersTest, ErrorsPrintAsTheirMessage) {
  // gtest uses this printed form for values in failure output.
  EXPECT_EQ(::testing::PrintToString(ErrTarget), "Error(\"target failure\")");
  EXPECT_EQ(::testing::PrintToString(Error()), "success");
}

}  // namespace
}  // namespace vorerero
