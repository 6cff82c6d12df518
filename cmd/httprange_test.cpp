/*
 * Checks range parsing and range resolution with tables of inputs and expected results. The
 * parsing tests distinguish errInvalidRange from errors that carry a message, and the resolving
 * test runs through the free functions so that an absent range is covered too. The last test feeds
 * GetLength hand-made records that the parser does not produce.
 */
#include "cmd/httprange.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vorerero::cmd {
namespace {

// One header value with its outcome: a record, errInvalidRange, or another error whose exact
// message is given.
struct ParseCase {
  std::string header;
  std::optional<HTTPRangeSpec> want;  // nullopt: an error is expected
  std::string wantMessage;            // empty with an error: errInvalidRange
};

TEST(HTTPRangeTest, ParseRequestRangeSpec) {
  // The dash rows differ in what follows the first dash: "1--5" leaves "-5", which parses and is
  // refused for its sign, while "1---5" leaves "--5", which is no integer. In "0-1,5-6" the rest
  // is "1,5-6", which does not parse to its end. The twenty-digit position does not fit in 64
  // bits.
  const ParseCase cases[] = {
      {"bytes=0-0", HTTPRangeSpec{false, 0, 0}, ""},
      {"bytes=0-9", HTTPRangeSpec{false, 0, 9}, ""},
      {"bytes=10-", HTTPRangeSpec{false, 10, -1}, ""},
      {"bytes=-5", HTTPRangeSpec{true, -5, -1}, ""},
      {"bytes=5-4", std::nullopt, ""},
      {"bytes=-0", std::nullopt, ""},
      {"bytes=-", std::nullopt, "'bytes=-' does not have valid range value"},
      {"bytes=5", std::nullopt, "'bytes=5' does not have a valid range value"},
      {"Bytes=0-1", std::nullopt, "'Bytes=0-1' does not start with 'bytes='"},
      {"", std::nullopt, "'' does not start with 'bytes='"},
      {"bytes=+1-2", std::nullopt, "Byte position ('+1') must not have a sign"},
      {"bytes=1-+2", std::nullopt, "Byte position ('+2') must not have a sign"},
      {"bytes=1--5", std::nullopt, "Last byte position is negative ('-5')"},
      {"bytes=1---5", std::nullopt, "'bytes=1---5' does not have a valid last byte position value"},
      {"bytes= 0-9", std::nullopt, "'bytes= 0-9' does not have a valid first byte position value"},
      {"bytes=x-9", std::nullopt, "'bytes=x-9' does not have a valid first byte position value"},
      {"bytes=0-1,5-6", std::nullopt, "'bytes=0-1,5-6' does not have a valid last byte position value"},
      {"bytes=0-99999999999999999999", std::nullopt,
       "'bytes=0-99999999999999999999' does not have a valid last byte position value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto got = parseRequestRangeSpec(c.header);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
    } else if (c.wantMessage.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), errInvalidRange);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error(), errInvalidRange);
      EXPECT_EQ(got.error().Message(), c.wantMessage);
    }
  }
}

TEST(HTTPRangeTest, ParseCopyPartRangeSpec) {
  auto ok = parseCopyPartRangeSpec("bytes=0-4");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (HTTPRangeSpec{false, 0, 4}));

  // These are refused for different reasons: the first has no end, the second is a suffix range,
  // and the third already fails in parseRequestRangeSpec.
  for (const char* open : {"bytes=0-", "bytes=-5", "bytes=5-4"}) {
    auto got = parseCopyPartRangeSpec(open);
    ASSERT_FALSE(got.has_value()) << open;
    EXPECT_EQ(got.error(), errInvalidRange) << open;
  }
  // Parse errors pass through with their own message.
  auto bad = parseCopyPartRangeSpec("bytes=a-b");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "'bytes=a-b' does not have a valid first byte position value");
}

// A range and object size with the expected result; the offset and length are not compared when
// wantInvalidRange is set.
struct ResolveCase {
  std::optional<HTTPRangeSpec> range;  // nullopt: no range (whole object)
  int64_t size;
  int64_t wantOffset;
  int64_t wantLength;
  bool wantInvalidRange;
};

TEST(HTTPRangeTest, GetOffsetLength) {
  // 10-19 counts both ends, so it selects 19 - 10 + 1 = 10 bytes. With size 0, first-last and open
  // ranges fail because start 0 is not below 0, but a suffix range yields zero bytes without an
  // error.
  const ResolveCase cases[] = {
      {HTTPRangeSpec{false, 0, 999}, 100, 0, 100, false},
      {HTTPRangeSpec{false, 10, 19}, 100, 10, 10, false},
      {HTTPRangeSpec{false, 99, 99}, 100, 99, 1, false},
      {HTTPRangeSpec{false, 50, -1}, 100, 50, 50, false},
      {HTTPRangeSpec{true, -10, -1}, 100, 90, 10, false},
      {HTTPRangeSpec{true, -500, -1}, 100, 0, 100, false},
      {HTTPRangeSpec{false, 100, -1}, 100, 0, 0, true},
      {HTTPRangeSpec{false, 0, 0}, 0, 0, 0, true},
      {HTTPRangeSpec{false, 0, -1}, 0, 0, 0, true},
      {HTTPRangeSpec{true, -3, -1}, 0, 0, 0, false},
      {std::nullopt, 100, 0, 100, false},
      {std::nullopt, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    const HTTPRangeSpec* rs = c.range ? &*c.range : nullptr;
    SCOPED_TRACE(rs ? fmt::format("{{{}, {}, {}}} size {}", rs->IsSuffixLength, rs->Start, rs->End, c.size)
                    : fmt::format("none size {}", c.size));
    auto got = GetOffsetLength(rs, c.size);
    if (c.wantInvalidRange) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), errInvalidRange);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Offset, c.wantOffset);
    EXPECT_EQ(got->Length, c.wantLength);
    // The length computed alone must agree with the one returned beside the offset.
    auto length = GetLength(rs, c.size);
    ASSERT_TRUE(length.has_value());
    EXPECT_EQ(*length, c.wantLength);
  }
}

TEST(HTTPRangeTest, GetLengthRejectsImpossibleInput) {
  HTTPRangeSpec rs{false, 0, 9};
  auto negative = rs.GetLength(-1);
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().Message(), "Resource size cannot be negative");
  EXPECT_FALSE(GetLength(nullptr, -1).has_value());

  // Each record trips a different check: an end that is negative but not -1, a suffix with a
  // positive start, and a plain range with a negative start.
  for (HTTPRangeSpec odd : {HTTPRangeSpec{false, 0, -2}, HTTPRangeSpec{true, 5, -1}, HTTPRangeSpec{false, -5, 3}}) {
    auto got = odd.GetLength(100);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "Unexpected range specification case");
  }
}

}  // namespace
}  // namespace vorerero::cmd
