/*
 * Makes repeatable upload bodies for gateway tests. Each NewUpload puts a source into an Upload
 * and wraps it in the hashing reader that PutObject takes. The declared size is separate from the
 * real one, so a test can make them differ, and PatternMD5 gives the hash to expect for a pattern.
 */
#include "cmd/gateway/testing/upload_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "pkg/hash/reader.h"

namespace vorerero::cmd::gateway::testing {

PatternReader::PatternReader(int64_t n, uint8_t seed) : left_(n) {
  // 64 KiB plus one byte, so consecutive blocks do not repeat in step with
  // any power-of-two block size.
  block_.resize(65537);
  // The seed shifts the generator's start value, so equal seeds give equal bytes. The sum stays
  // above zero, which a xorshift generator needs to leave zero.
  uint32_t x = 2463534242u + seed;
  for (char& c : block_) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
}

Result<size_t> PatternReader::Read(std::span<char> buf) {
  size_t n = 0;
  while (n < buf.size() && left_ > 0) {
    // At position 65530 a 100-byte read takes the 7 bytes left in the block, wraps to 0 and takes
    // 93 more.
    size_t take = std::min({buf.size() - n, block_.size() - pos_, static_cast<size_t>(left_)});
    std::memcpy(buf.data() + n, block_.data() + pos_, take);
    n += take;
    pos_ = (pos_ + take) % block_.size();
    left_ -= static_cast<int64_t>(take);
  }
  return n;
}

std::string PatternMD5(int64_t n, uint8_t seed) {
  PatternReader r(n, seed);
  digest::Hasher h(digest::Algorithm::kMD5);
  auto copied = io::Copy(h, r);
  EXPECT_TRUE(copied);
  return encoding::HexEncode(h.Sum());
}

namespace {

Upload wrap(Upload u, int64_t declared) {
  auto hr = hash::Reader::New(*u.src, declared, "", "", declared);
  EXPECT_TRUE(hr) << hr.error().Message();
  u.reader =
      std::make_unique<PutObjReader>(NewPutObjReader(std::shared_ptr<hash::Reader>(std::move(*hr)), nullptr, ""));
  return u;
}

}  // namespace

Upload NewUpload(int64_t n, uint8_t seed, int64_t declared) {
  Upload u;
  u.src = std::make_unique<PatternReader>(n, seed);
  return wrap(std::move(u), declared);
}

Upload NewUpload(std::unique_ptr<io::Reader> src, int64_t declared) {
  Upload u;
  u.src = std::move(src);
  return wrap(std::move(u), declared);
}

Upload NewUpload(const std::string& data, int64_t declared) {
  Upload u;
  // The string lives on the heap so that the view into it stays valid when the Upload is moved.
  u.data = std::make_unique<std::string>(data);
  u.src = std::make_unique<io::SpanReader>(std::string_view(*u.data));
  return wrap(std::move(u), declared);
}

}  // namespace vorerero::cmd::gateway::testing
