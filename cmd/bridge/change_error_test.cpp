/*
 * Pins which store errors confErrorToBridgeError turns into a bridgeConfigChangeError and which it
 * hands back as they came, then how a change error renders its text. The first test runs one table
 * through the converter and checks text, type and identity for each row; the second builds change
 * errors directly.
 */
#include "cmd/bridge/change_error.h"

#include <gtest/gtest.h>

#include "pkg/conf/errors.h"

namespace vorerero::bridge {
namespace {

TEST(ConfErrorToBridgeError, RefusalsBecomeChangeErrorsKeepingTheirText) {
  struct Case {
    std::string name;
    Error in;
    bool change;
  };
  std::vector<Case> cases = {
      {"wrapped default region", errors::Errorf("virtual region not removed: {}", conf::ErrVirtualRegionIsDefault),
       true},
      {"bare name in use", conf::ErrKMSProviderNameInUse, true},
      {"backend adding upstream region", conf::ErrBackendUpstreamRegionAlreadySaved, true},
      {"simple region upstream region", conf::ErrUpstreamRegionAlreadySaved, false},
      {"region in use", conf::ErrVirtualRegionInUse, false},
      {"region not empty", conf::ErrVirtualRegionNotEmpty, false},
      {"no default region", conf::ErrDefaultVirtualRegionNotFound, false},
      {"backend transition", conf::ErrBackendStateTransitionInvalid, false},
      {"versioning", conf::ErrVirtualBucketVersioningInvalid, false},
      {"no default kms", conf::ErrDefaultKMSProviderNotFound, false},
      {"same text, other value", errors::New("virtual bucket not found"), false},
      {"query failure", errors::Errorf("SELECT query failed: {}", errors::New("conn reset")), false},
  };
  for (const auto& c : cases) {
    Error out = confErrorToBridgeError(c.in);
    // Holds on both paths: a change error with err set takes its text from the wrapped error, and
    // an unchanged error has its own.
    EXPECT_EQ(out.Message(), c.in.Message()) << c.name;
    const bridgeConfigChangeError* ce = errors::As<bridgeConfigChangeError>(out);
    EXPECT_EQ(ce != nullptr, c.change) << c.name;
    if (ce) {
      // The whole input is wrapped, not the refusal found inside it, so a prefix such as "virtual
      // region not removed: " survives.
      EXPECT_EQ(ce->err, c.in) << c.name;
      EXPECT_TRUE(errors::Is(out, c.in)) << c.name;
    } else {
      EXPECT_EQ(out, c.in) << c.name;
    }
  }
  // No error in must give no error out, or callers testing the result would see a failure.
  EXPECT_FALSE(confErrorToBridgeError({}));
}

TEST(BridgeConfigChangeError, Text) {
  // A field is set here to show that it stays out of the text.
  EXPECT_EQ(Error(bridgeConfigChangeError{.message = "m", .field = "provider"}).Message(), "m");
  EXPECT_EQ(Error(bridgeConfigChangeError{.message = "m", .err = errors::New("inner")}).Message(), "inner");
}

}  // namespace
}  // namespace vorerero::bridge
