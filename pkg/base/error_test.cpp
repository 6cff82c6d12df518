#include "pkg/base/error.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error_own.h"
#include "pkg/base/io.h"

namespace vorerero {
namespace {

const Error ErrFixed = errors::New("fixed failure");
const Error ErrOther = errors::New("fixed failure");  // same text, other identity
// A fixed value is ready before any dynamic initialiser runs.
constinit const Error ErrConstInit = errors::New("constant-initialised failure");

// Built by this file's dynamic initialisation, which may run before the
// files defining these values run theirs: the values must already be set.
const std::vector<std::pair<std::string_view, Error>> kStartupTable = {
    {"context canceled", ErrCanceled},
    {"context deadline exceeded", ErrDeadlineExceeded},
    {"unexpected EOF", io::ErrUnexpectedEOF},
    {"io: read/write on closed pipe", io::ErrClosedPipe},
};

struct NotFound {
  std::string Bucket;
  std::string Message() const { return "bucket not found: " + Bucket; }
};

struct WithCause {
  Error Cause;
  std::string Message() const { return "with cause: " + Cause.Message(); }
  Error Unwrap() const { return Cause; }
};

// A record that claims to be ErrFixed, as some records do for compatibility.
struct ActsAsFixed {
  std::string Message() const { return "acts as fixed"; }
  bool Is(const Error& target) const { return target == ErrFixed; }
};

TEST(ErrorTest, EmptyIsSuccess) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.Message(), "");
  EXPECT_FALSE(errors::Wrap(ok, "context"));
}

TEST(ErrorTest, FixedValuesCompareByIdentityNotText) {
  EXPECT_EQ(ErrFixed, ErrFixed);
  EXPECT_NE(ErrFixed, ErrOther);
  EXPECT_FALSE(errors::Is(ErrOther, ErrFixed));
  Error copy = ErrFixed;
  EXPECT_EQ(copy, ErrFixed);
}

TEST(ErrorTest, FixedValuesAreReadyForOtherFilesStaticInitialisers) {
  for (const auto& [message, err] : kStartupTable) {
    SCOPED_TRACE(message);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), message);
    EXPECT_TRUE(errors::Is(errors::Wrap(err, "at start-up"), err));
  }
  EXPECT_EQ(kStartupTable[0].second, ErrCanceled);  // the same identity, not a look-alike

  Error copy = ErrConstInit;
  EXPECT_EQ(copy, ErrConstInit);
  EXPECT_EQ(copy.Message(), "constant-initialised failure");
  Error moved = std::move(copy);
  EXPECT_EQ(moved, ErrConstInit);
  copy = moved;
  EXPECT_TRUE(errors::Is(errors::Errorf("read: {}", copy), ErrConstInit));

  // Made while running, a value from the same literal is a new identity.
  Error runtime = errors::New("constant-initialised failure");
  EXPECT_NE(runtime, ErrConstInit);
  EXPECT_EQ(runtime, Error(runtime));
}

TEST(ErrorTest, ErrorfWrapsFirstErrorArgument) {
  Error inner = errors::Errorf("open {}: {}", "db", ErrFixed);
  Error outer = errors::Errorf("SELECT query failed: {}", inner);
  EXPECT_EQ(outer.Message(), "SELECT query failed: open db: fixed failure");
  EXPECT_EQ(outer.Unwrap(), inner);
  EXPECT_TRUE(errors::Is(outer, ErrFixed));
  EXPECT_FALSE(errors::Is(outer, ErrOther));
  EXPECT_NE(outer, ErrFixed);  // identity of the outer value itself
  Error plain = errors::Errorf("no cause {}", 42);
  EXPECT_FALSE(plain.Unwrap());
}

TEST(ErrorTest, TypedRecordsAreFoundThroughWrapping) {
  Error err = NotFound{.Bucket = "photos"};
  EXPECT_EQ(err.Message(), "bucket not found: photos");
  Error wrapped = errors::Wrap(errors::Wrap(err, "lookup"), "handler");
  EXPECT_EQ(wrapped.Message(), "handler: lookup: bucket not found: photos");
  const NotFound* nf = errors::As<NotFound>(wrapped);
  ASSERT_NE(nf, nullptr);
  EXPECT_EQ(nf->Bucket, "photos");
  EXPECT_EQ(errors::As<WithCause>(wrapped), nullptr);
}

TEST(ErrorTest, AsOwnLooksAtTheErrorItselfOnly) {
  Error err = NotFound{.Bucket = "photos"};
  const NotFound* own = errors::AsOwn<NotFound>(err);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->Bucket, "photos");
  EXPECT_EQ(errors::AsOwn<WithCause>(err), nullptr);
  // Wrapped, the record is a cause: As finds it, AsOwn does not.
  Error wrapped = errors::Wrap(err, "lookup");
  EXPECT_NE(errors::As<NotFound>(wrapped), nullptr);
  EXPECT_EQ(errors::AsOwn<NotFound>(wrapped), nullptr);
  const Error success;
  EXPECT_EQ(errors::AsOwn<NotFound>(success), nullptr);
  EXPECT_EQ(errors::AsOwn<NotFound>(ErrFixed), nullptr);
}

TEST(ErrorTest, RecordUnwrapAndCustomIs) {
  Error err = WithCause{.Cause = ErrFixed};
  EXPECT_TRUE(errors::Is(err, ErrFixed));
  EXPECT_EQ(err.Unwrap(), ErrFixed);

  Error acts = errors::Wrap(ActsAsFixed{}, "wrapped");
  EXPECT_TRUE(errors::Is(acts, ErrFixed));
  EXPECT_FALSE(errors::Is(acts, ErrOther));
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto f = [](bool fail) -> Result<int> {
    if (fail) return Unexpected(NotFound{.Bucket = "b"});
    return 7;
  };
  EXPECT_EQ(f(false).value(), 7);
  auto r = f(true);
  ASSERT_FALSE(r);
  EXPECT_NE(errors::As<NotFound>(r.error()), nullptr);
  EXPECT_EQ(fmt::format("{}", r.error()), "bucket not found: b");
}

Result<int> Parse(bool fail) {
  if (fail) return Unexpected(ErrFixed);
  return 21;
}
Error Check(bool fail) { return fail ? ErrOther : Error(); }

// The early-return helpers pass the failure on unchanged (same identity) and
// let the value through, into functions returning Error or any Result.
TEST(ErrorTest, EarlyReturnHelpers) {
  auto doubled = [](bool fail) -> Result<int> {
    VORERERO_TRY(int v, Parse(fail));
    return 2 * v;
  };
  EXPECT_EQ(doubled(false).value(), 42);
  EXPECT_EQ(doubled(true).error(), ErrFixed);

  auto intoError = [](bool parseFails, bool checkFails) -> Error {
    VORERERO_RETURN_IF_ERROR(Parse(parseFails));
    VORERERO_RETURN_IF_ERROR(Check(checkFails));
    return {};
  };
  EXPECT_FALSE(intoError(false, false));
  EXPECT_EQ(intoError(true, false), ErrFixed);
  EXPECT_EQ(intoError(false, true), ErrOther);

  auto intoVoid = [](bool fail) -> Result<void> {
    VORERERO_TRY(int v, Parse(fail));
    (void)v;
    VORERERO_RETURN_IF_ERROR(Check(false));
    return {};
  };
  EXPECT_TRUE(intoVoid(false));
  EXPECT_EQ(intoVoid(true).error(), ErrFixed);

  // Results compare as expected values do.
  EXPECT_EQ(Parse(false), Parse(false));
  EXPECT_EQ(Parse(false), 21);
}

}  // namespace
}  // namespace vorerero
