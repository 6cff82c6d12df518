/*
 * Checks the exact text of byte counts at the unit and rounding edges, and only the fixed parts of
 * the memory, platform and runtime texts, whose figures differ by machine.
 */
#include "cmd/webrpc/server_facts.h"

#include <gtest/gtest.h>

namespace vorerero::cmd::webrpc {
namespace {

TEST(HumanBytes, DecimalUnitsRoundedHalfUp) {
  // 1049 and 1050 lie on either side of the half step at one decimal; 9950 rounds up to 10, where
  // the decimal is dropped.
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0 B"},
      {9, "9 B"},
      {10, "10 B"},
      {999, "999 B"},
      {1000, "1.0 kB"},
      {1500, "1.5 kB"},
      {1049, "1.0 kB"},
      {1050, "1.1 kB"},
      {9949, "9.9 kB"},
      {9950, "10 kB"},
      {82000000, "82 MB"},
      {uint64_t{5} * 1000 * 1000 * 1000, "5.0 GB"},
      {UINT64_MAX, "18 EB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(humanBytes(n), text) << n;
}

TEST(ServerFacts, TextsHaveTheirShape) {
  EXPECT_TRUE(memoryText().starts_with("Used: ")) << memoryText();
  EXPECT_NE(platformText().find(" | OS: linux | Arch: "), std::string::npos) << platformText();
  EXPECT_NE(runtimeText().find(" | CPUs: "), std::string::npos) << runtimeText();
}

}  // namespace
}  // namespace vorerero::cmd::webrpc
