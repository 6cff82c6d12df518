/*
 * Checks the frame reader from end to end, with framed bytes in and either the plaintext or an
 * exact error out. The good input comes from the fixture files, whose plaintext the helpers
 * compute again. The damaged input is cut, flipped or spliced from the same files, so each case
 * departs from a valid stream in one place.
 */
#include "cmd/snappy_frame_reader.h"

#include <gtest/gtest.h>

#include "cmd/snappy_fixture_test.h"

namespace vorerero::cmd {
namespace {

Result<std::string> decodeAll(std::string framed) {
  io::StringReader src(std::move(framed));
  SnappyFrameReader r(src);
  return io::ReadAll(r);
}

TEST(SnappyFrameReaderTest, DecodesFixtureFromAnotherTool) {
  std::string part1 = testing::snappyFixture("snappy_part1.sz");
  std::string part2 = testing::snappyFixture("snappy_part2.sz");
  // snappyFixture gives an empty string for a file it cannot open, and empty input decodes without
  // an error, so this is checked first.
  ASSERT_FALSE(part1.empty());
  ASSERT_FALSE(part2.empty());
  EXPECT_EQ(decodeAll(part1).value(), testing::snappyPart1Source());
  EXPECT_EQ(decodeAll(part2).value(), testing::snappyPart2Source());
  // Stored parts follow one another, each a framed stream of its own.
  EXPECT_EQ(decodeAll(part1 + part2).value(), testing::snappyPart1Source() + testing::snappyPart2Source());
  EXPECT_EQ(decodeAll("").value(), "");
}

TEST(SnappyFrameReaderTest, RefusesDamagedInput) {
  const std::string part1 = testing::snappyFixture("snappy_part1.sz");
  const std::string part2 = testing::snappyFixture("snappy_part2.sz");
  auto flipped = [](std::string s, size_t at) {
    s[at] = static_cast<char>(s[at] ^ 0x20);
    return s;
  };
  struct Case {
    const char* name;
    std::string input;
    Error want;
  };
  // The first 10 bytes of a part are its identifier chunk, a 4-byte header and "sNaPpY"; the next
  // 8 are a chunk header and a checksum. Offset 4 is thus the identifier's first letter, offset
  // 100 lies in uncompressed data, where only the checksum can notice a change, and offset 30 lies
  // in the compressed block. Literals with zero bytes carry an explicit length, since they would
  // otherwise end at the first one.
  const Case cases[] = {
      {"no stream identifier", part2.substr(10), errSnappyCorrupt},
      {"wrong identifier", flipped(part2, 4), errSnappyCorrupt},
      {"checksum mismatch", flipped(part2, 100), errSnappyCorrupt},
      {"damaged compressed block", flipped(part1, 30), errSnappyCorrupt},
      {"reserved unskippable chunk", part2.substr(0, 10) + std::string("\x02\x01\x00\x00x", 5), errSnappyCorrupt},
      {"oversized chunk", part2.substr(0, 10) + std::string("\x00\xff\xff\xff", 4), errSnappyCorrupt},
      {"cut inside a chunk", part2.substr(0, part2.size() - 1), io::ErrUnexpectedEOF},
      {"cut inside a header", part2 + std::string("\x00\x10", 2), io::ErrUnexpectedEOF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeAll(c.input);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want) << got.error().Message();
  }
  // Padding and reserved skippable chunks are passed over.
  std::string skippable =
      part2.substr(0, 10) + std::string("\xfe\x02\x00\x00pp\x80\x01\x00\x00s", 11) + part2.substr(10);
  EXPECT_EQ(decodeAll(skippable).value(), testing::snappyPart2Source());
}

}  // namespace
}  // namespace vorerero::cmd
