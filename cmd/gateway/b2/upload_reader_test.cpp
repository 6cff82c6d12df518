#include "cmd/gateway/b2/upload_reader.h"

#include <gtest/gtest.h>

#include "pkg/base/encoding.h"
#include "pkg/base/testing/trickle_reader.h"

namespace vorerero::cmd::b2 {
namespace {

std::string sha1Hex(std::string_view s) {
  digest::Hasher h(digest::Algorithm::kSHA1);
  h.Update(s);
  return encoding::HexEncode(h.Sum());
}

TEST(UploadReader, SendsTheDataThenItsSha1) {
  for (const std::string& data : {std::string(), std::string("a"), std::string(100000, 'x')}) {
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      vorerero::testing::TrickleReader src(data, chunk);
      Reader r(src, static_cast<int64_t>(data.size()));
      EXPECT_EQ(r.Size(), static_cast<int64_t>(data.size()) + 40);
      auto all = io::ReadAll(r);
      ASSERT_TRUE(all) << all.error().Message();
      EXPECT_EQ(*all, data + sha1Hex(data)) << data.size() << " by " << chunk;
      EXPECT_FALSE(r.SourceError());
    }
  }
}

// A body other than declared must not end with a valid digest, nor send
// data where the digits go.
TEST(UploadReader, ABodyOfAnotherLengthFailsInsteadOfEndingWithADigest) {
  const struct {
    std::string data;
    int64_t declared;
  } cases[] = {{"abc", 5}, {"abcdef", 5}, {"a", 0}, {std::string(100000, 'x'), 99999}};
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{1} << 20}) {
      vorerero::testing::TrickleReader src(c.data, chunk);
      Reader r(src, c.declared);
      auto all = io::ReadAll(r);
      EXPECT_FALSE(all) << c.data.size() << " declared " << c.declared;
      EXPECT_TRUE(r.SourceError());
      if (static_cast<int64_t>(c.data.size()) < c.declared) {
        EXPECT_EQ(r.SourceError(), io::ErrUnexpectedEOF);
      }
    }
  }
}

}  // namespace
}  // namespace vorerero::cmd::b2
