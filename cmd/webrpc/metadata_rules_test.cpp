/*
 * Runs both checks over lists of accepted and refused strings, streaming each string into the
 * failure message so that a failing one names itself.
 */
#include "cmd/webrpc/metadata_rules.h"

#include <gtest/gtest.h>

namespace vorerero::cmd::webrpc {
namespace {

TEST(MetadataRules, KeysAreFieldNames) {
  for (std::string_view ok : {"Colour", "X-Amz-Meta-a", "a!#$%&'*+-.^_|~`9"}) EXPECT_TRUE(validMetadataKey(ok)) << ok;
  for (std::string_view bad : {"", "with space", "colon:", "a/b", "quote\"", "tab\t", "é"}) {
    EXPECT_FALSE(validMetadataKey(bad)) << bad;
  }
}

TEST(MetadataRules, ValuesHoldNoControlBytesButTab) {
  for (std::string_view ok : {"", "plain text", "tab\there", "caf\xc3\xa9", "\x80\xff"}) {
    EXPECT_TRUE(validMetadataValue(ok)) << ok;
  }
  // The explicit length of 4 keeps the NUL in the view; the bare literal would end at "nul" and be
  // accepted.
  const std::vector<std::string_view> bad = {"line\nfeed", "cr\r", std::string_view("nul\0", 4), "del\x7f"};
  for (std::string_view b : bad) {
    EXPECT_FALSE(validMetadataValue(b)) << b;
  }
}

}  // namespace
}  // namespace vorerero::cmd::webrpc
