/*
 * Checks the lookup of a profile by name from two tables, one of spellings that must match
 * whatever their case and one of near misses that must all give the same error and message.
 */
#include "kolvi/pkg/kolvi/profile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kolvi/pkg/kolvi/errors.h"

namespace kolvi {
namespace {

TEST(ToProfileTest, NamesInAnyCase) {
  // Literals are split after a hex escape because a following C, a or c would be read as another
  // hex digit.
  const std::vector<std::pair<std::string, Profile>> cases = {
      {"basic", Profile::kBasic},
      {"BASIC", Profile::kBasic},
      {"efficiency", Profile::kEfficiency},
      {"bAlAnCeD", Profile::kBalanced},
      {"Performance", Profile::kPerformance},
      // Unicode lower-casing: capital I with dot above lowers to 'i'.
      {"BAS\xC4\xB0"
       "C",
       Profile::kBasic},
  };
  for (const auto& [name, want] : cases) {
    const vorerero::Result<Profile> p = ToProfile(name);
    ASSERT_TRUE(p) << name;
    EXPECT_EQ(*p, want) << name;
  }
}

TEST(ToProfileTest, OtherNamesAreInvalid) {
  // Matching neither trims nor accepts prefixes. The explicit length 6 keeps the trailing NUL,
  // which makes that name differ from "basic".
  for (const std::string& name : std::vector<std::string>{"", "fast", "basic ", " basic", "performances", "balance",
                                                          "\xEF\xBD\x82"
                                                          "asic",  // fullwidth b
                                                          "bas\xFF"
                                                          "c",
                                                          std::string("basic\0", 6)}) {
    const vorerero::Result<Profile> p = ToProfile(name);
    ASSERT_FALSE(p) << name;
    EXPECT_EQ(p.error(), ErrInvalidProfile);
    EXPECT_EQ(p.error().Message(), "kolvi: invalid profile");
  }
}

}  // namespace
}  // namespace kolvi
