#include "cmd/bridge/router/metadata_quirks.h"

#include <gtest/gtest.h>

namespace vorerero::bridge::router {
namespace {

TEST(UnsupportedMetadataKey, AMetadataHeaderWithAnUnderscore) {
  struct Case {
    const char* key;
    bool unsupported;
  };
  const Case cases[] = {
      {"X-Amz-Meta-my_key", true},  {"x-amz-meta-my_key", true},  // matched in canonical form
      {"X-Vendor_x-Meta-k", true},                                // any vendor prefix
      {"X-Amz-Meta-my-key", false},                               // no underscore
      {"Content_Type", false},                                    // not a metadata header
      {"Meta-my_key", false},                                     // the pattern is anchored at "X-"
      {"X-Amz-Meta_my_key", false},
  };
  for (const Case& c : cases) EXPECT_EQ(unsupportedMetadataKey(c.key), c.unsupported) << c.key;
}

}  // namespace
}  // namespace vorerero::bridge::router
