/*
 * Checks how names are made canonical and how the helpers treat entries stored under canonical and
 * other spellings.
 */
#include "s3client/pkg/http/header.h"

#include <gtest/gtest.h>

namespace s3client::http {
namespace {

TEST(HeaderTest, CanonicalKey) {
  const std::pair<std::string, std::string> cases[] = {
      {"x-amz-date", "X-Amz-Date"},         {"CONTENT-TYPE", "Content-Type"}, {"etag", "Etag"},
      {"x-amz-meta-a_b", "X-Amz-Meta-A_b"}, {"bad name", "bad name"},         {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

TEST(HeaderTest, HelpersUseCanonicalNamesAndFoldFindsAnySpelling) {
  Header h;
  HeaderSet(h, "x-amz-date", "1");
  HeaderAdd(h, "X-AMZ-DATE", "2");
  EXPECT_EQ(h.at("X-Amz-Date"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(HeaderGet(h, "x-amz-DATE"), "1");
  // Direct map access keeps the lower-case name, so HeaderGet misses it under its canonical key
  // while HeaderFold finds it by comparing without case.
  h["x-amz-meta-k"] = {"v"};
  EXPECT_EQ(HeaderGet(h, "X-Amz-Meta-K"), "");
  ASSERT_NE(HeaderFold(h, "X-Amz-Meta-K"), nullptr);
  HeaderDel(h, "x-amz-date");
  EXPECT_EQ(HeaderValues(h, "X-Amz-Date"), nullptr);
}

}  // namespace
}  // namespace s3client::http
