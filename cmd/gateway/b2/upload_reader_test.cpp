#include "cmd/gateway/b2/upload_reader.h"

#include <gtest/gtest.h>

#include "pkg/base/encoding.h"

namespace vorerero::cmd::b2 {
namespace {

std::string sha1Hex(std::string_view s) {
  digest::Hasher h(digest::Algorithm::kSHA1);
  h.Update(s);
  return encoding::HexEncode(h.Sum());
}

// Hands out its data in pieces of at most n bytes.
class ChunkReader final : public io::Reader {
 public:
  ChunkReader(std::string data, size_t n) : data_(std::move(data)), n_(n) {}
  Result<size_t> Read(std::span<char> buf) override {
    const size_t take = std::min({buf.size(), n_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, take, buf.data());
    pos_ += take;
    return take;
  }

 private:
  std::string data_;
  size_t n_;
  size_t pos_ = 0;
};

TEST(UploadReader, SendsTheDataThenItsSha1) {
  for (const std::string& data : {std::string(), std::string("a"), std::string(100000, 'x')}) {
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      ChunkReader src(data, chunk);
      Reader r(src, static_cast<int64_t>(data.size()));
      EXPECT_EQ(r.Size(), static_cast<int64_t>(data.size()) + 40);
      auto all = io::ReadAll(r);
      ASSERT_TRUE(all) << all.error().Message();
      EXPECT_EQ(*all, data + sha1Hex(data)) << data.size() << " by " << chunk;
      EXPECT_FALSE(r.SourceError());
    }
  }
}

TEST(UploadReader, AShortBodyFailsInsteadOfEndingWithADigest) {
  io::StringReader src("abc");
  Reader r(src, 5);
  auto all = io::ReadAll(r);
  ASSERT_FALSE(all);
  EXPECT_EQ(r.SourceError(), io::ErrUnexpectedEOF);
}

}  // namespace
}  // namespace vorerero::cmd::b2
