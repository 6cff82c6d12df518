// Test helpers for Error and Result<T>: assertions that print the error's
// message when they fail, and gMock matchers on errors.
//
//   ASSERT_OK(store.Put(ctx, obj));
//   ASSERT_OK_AND_ASSIGN(auto rows, db.Query(ctx, sql));
//   EXPECT_THAT(db.Query(ctx, bad), IsError(ErrSyntax));
//   EXPECT_THAT(err, HasMessage("bucket not found"));
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "pkg/base/error.h"

namespace vorerero {

namespace testing {
namespace internal {

// The failure an Error or a Result holds; success as the empty Error.
inline const Error& ErrorOf(const Error& err) { return err; }
template <class T>
Error ErrorOf(const std::expected<T, Error>& result) {
  return result ? Error() : result.error();
}

// The predicate formatter of ASSERT_OK / EXPECT_OK.
struct OkFormatter {
  template <class V>
  ::testing::AssertionResult operator()(const char* text, const V& value) const {
    Error err = ErrorOf(value);
    if (!err) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << text << " failed: " << err.Message();
  }
};

// Matches an Error, or a failed Result, whose message the inner matcher accepts.
class HasMessageMatcher {
 public:
  explicit HasMessageMatcher(::testing::Matcher<const std::string&> inner) : inner_(std::move(inner)) {}

  template <class V>
  bool MatchAndExplain(const V& value, ::testing::MatchResultListener* listener) const {
    Error err = ErrorOf(value);
    if (!err) {
      *listener << "which is success";
      return false;
    }
    std::string message = err.Message();
    *listener << "whose message is \"" << message << "\"";
    return inner_.Matches(message);
  }
  void DescribeTo(std::ostream* os) const {
    *os << "is an error whose message ";
    inner_.DescribeTo(os);
  }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "is success or an error whose message ";
    inner_.DescribeNegationTo(os);
  }

 private:
  ::testing::Matcher<const std::string&> inner_;
};

}  // namespace internal

// Matches an Error or a Result that failed with target or with something
// that wraps it (errors::Is).
MATCHER_P(IsError, target, "is an error that is or wraps \"" + target.Message() + "\"") {
  Error err = ::vorerero::testing::internal::ErrorOf(arg);
  if (!err) {
    *result_listener << "which is success";
    return false;
  }
  *result_listener << "whose message is \"" << err.Message() << "\"";
  return ::vorerero::errors::Is(err, target);
}

// Matches an Error or a Result that succeeded.
MATCHER(IsOk, negation ? "is an error" : "is success") {
  Error err = ::vorerero::testing::internal::ErrorOf(arg);
  if (err) *result_listener << "whose message is \"" << err.Message() << "\"";
  return !err;
}

// Matches a failure whose message contains text, or whose message the
// matcher accepts (Eq, StartsWith, ...).
template <class M>
::testing::PolymorphicMatcher<internal::HasMessageMatcher> HasMessage(M textOrMatcher) {
  if constexpr (std::is_convertible_v<const M&, std::string_view>) {
    return ::testing::MakePolymorphicMatcher(
        internal::HasMessageMatcher(::testing::HasSubstr(std::string(std::string_view(textOrMatcher)))));
  } else {
    return ::testing::MakePolymorphicMatcher(
        internal::HasMessageMatcher(::testing::SafeMatcherCast<const std::string&>(std::move(textOrMatcher))));
  }
}

}  // namespace testing
}  // namespace vorerero

// Fails (ASSERT: and returns) when expr, an Error or a Result<T>, is a
// failure; the message names the expression and the error.
#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::vorerero::testing::internal::OkFormatter(), expr)
#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::vorerero::testing::internal::OkFormatter(), expr)

// `ASSERT_OK_AND_ASSIGN(auto rows, db.Query(ctx, sql));` declares (or
// assigns) lhs from the value of a Result, or fails the test naming the
// error. Several statements: use it where a declaration may stand. lhs
// must not contain a top-level comma.
#define ASSERT_OK_AND_ASSIGN(lhs, expr) \
  VORERERO_ASSERT_OK_AND_ASSIGN_IMPL_(VORERERO_CONCAT_(vorerero_assigned_, __LINE__), lhs, expr)
#define VORERERO_ASSERT_OK_AND_ASSIGN_IMPL_(tmp, lhs, expr)                           \
  auto tmp = (expr);                                                                  \
  if (!tmp) GTEST_FAIL() << #expr << " failed: " << std::move(tmp).error().Message(); \
  lhs = std::move(*tmp)
