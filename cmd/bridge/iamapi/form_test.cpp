// The form fields of an IAM query request and their decoding.
#include "cmd/bridge/iamapi/form.h"

#include <gtest/gtest.h>

namespace vorerero::bridge::iamapi {
namespace {

// FormPair declares no equality, so the pairs are copied into std::pair, which GoogleTest can
// compare and print.
std::vector<std::pair<std::string, std::string>> pairs(const Form& f) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& p : f) out.emplace_back(p.Key, p.Value);
  return out;
}

// The rows cover both separators, escapes in key and value, a missing "=" and a missing key. In
// the row of broken escapes a fault in the key drops its pair just as one in the value does, and
// the neighbour ok=1 survives. The expected string with NUL is given its length, 3, because a
// plain literal would end at the first byte.
TEST(ParseForm, SeparatorsEscapesAndBrokenPairs) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"a=1&b=2;c=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"a=x+y%20z&b%2Ec=%26%3D", {{"a", "x y z"}, {"b.c", "&="}}},
      {"flag&=v&&;x=", {{"flag", ""}, {"", "v"}, {"x", ""}}},
      {"bad=%zz&ok=1&bad2%4=v&tail=%4", {{"ok", "1"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"nul=%00%01%ff", {{"nul", std::string("\0\x01\xff", 3)}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(pairs(parseForm(c.text)), c.want) << c.text;
}

TEST(ParseMultipartForm, FieldsOfTheParts) {
  const std::string body =
      "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"Action\"\r\n\r\nListUsers\r\n"
      "--XyZ\r\ncontent-disposition: form-data; name=MaxItems\r\nContent-Type: text/plain\r\n\r\n5\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a;b.txt\"\r\n\r\nfile\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"Empty\"\r\n\r\n\r\n--XyZ--\r\n";
  // Text ahead of the first delimiter is passed over. The second part has its header name in lower
  // case and its field name without quotes, and still counts. The part f is left out for its
  // filename, whose quoted ";" must not cut the header short, and Empty stays as a field with an
  // empty value.
  EXPECT_EQ(pairs(parseMultipartForm(body, "XyZ")), (std::vector<std::pair<std::string, std::string>>{
                                                        {"Action", "ListUsers"}, {"MaxItems", "5"}, {"Empty", ""}}));
  EXPECT_TRUE(parseMultipartForm(body, "other").empty());
  // Byte 120 falls inside the header line of the second part, so no blank line follows it and
  // reading stops there with one field.
  EXPECT_EQ(pairs(parseMultipartForm(body.substr(0, 120), "XyZ")),
            (std::vector<std::pair<std::string, std::string>>{{"Action", "ListUsers"}}))
      << "a cut body keeps the parts before the cut";
  EXPECT_EQ(headerParameter("multipart/form-data; charset=x; boundary=\"a;b\"", "BOUNDARY"), "a;b");
  // A parameter with an empty value and one that is absent both give the empty string, so callers
  // cannot tell the two apart.
  EXPECT_EQ(headerParameter("multipart/form-data; boundary=", "boundary"), "");
  EXPECT_EQ(headerParameter("multipart/form-data", "boundary"), "");
}

TEST(FoldKey, SimpleCaseFoldingOfTheFormNames) {
  EXPECT_EQ(foldKey("UserName"), "username");
  EXPECT_EQ(foldKey("Ta\xE2\x84\xAA"), "tak") << "KELVIN SIGN folds to k";
  EXPECT_EQ(foldKey("\xC5\xBFTATUS"), "status") << "LONG S folds to s";
  // U+0130 is not among the folded characters; its two bytes are kept as they are.
  EXPECT_NE(foldKey("\xC4\xB0"), "i") << "dotted capital I is no ASCII letter";
  // The second key folds to "patk", which is not "path", so Path counts as absent below. The third
  // begins with the long S and is found as Status.
  formDecoder d(parseForm("uSeRnAmE=alice&PAT%E2%84%AA=no&%C5%BFtatus=Active"));
  EXPECT_EQ(d.text("UserName"), "alice");
  EXPECT_EQ(d.text("Status"), "Active");
  EXPECT_EQ(d.text("Path"), "");
}

// The largest and smallest values pass and the next number beyond either is refused, which covers
// both directions of the overflow check. Leading zeros do not change the base, blanks are not
// trimmed, and a sign needs digits right after it.
TEST(ParseInt64, SignedDecimalsOf64Bits) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"+17", 17},
      {"-17", -17},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"abc", std::nullopt},
      {"1e3", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseInt64(c.text), c.want) << c.text;
}

TEST(ParseFlag, TheFlagWords) {
  for (const char* t : {"on", "1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(parseFlag(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(parseFlag(f), false) << f;
  // "off" is refused although "on" is accepted, and mixed case outside the listed spellings is no
  // flag word. nullopt is distinct from false here, so a typing error cannot pass for a no.
  for (const char* bad : {"off", "yes", "tRuE", "2", " true"}) EXPECT_EQ(parseFlag(bad), std::nullopt) << bad;
}

TEST(FormDecoder, ValuesOfEachKind) {
  formDecoder d(parseForm("MaxItems=25&maxitems=30&SetAsDefault=True&OnlyAttached=&PasswordResetRequired="));
  // Both spellings fold to the same name, so the later 30 replaces 25.
  EXPECT_EQ(d.number("MaxItems"), 30) << "the last value counts";
  EXPECT_TRUE(d.flag("SetAsDefault"));
  EXPECT_FALSE(d.flag("OnlyAttached"));
  EXPECT_EQ(d.optionalFlag("PasswordResetRequired"), std::optional<bool>(false)) << "given empty: present, false";
  EXPECT_EQ(d.optionalFlag("Other"), std::nullopt) << "not given: absent";
  EXPECT_EQ(d.number("Absent"), 0);
  // Checked after the reads because a single err() stands for them all; absent and empty fields
  // must not have set it.
  EXPECT_FALSE(d.err());

  formDecoder empty(parseForm("MaxItems="));
  EXPECT_EQ(empty.number("MaxItems"), 0);
  EXPECT_FALSE(empty.err());
}

// Each row pairs a form with the reader that must refuse it. Among the invalid texts, %C3 is a
// lead byte with nothing after it, and %ED%A0%80 encodes the surrogate U+D800, which UTF-8 does
// not allow.
TEST(FormDecoder, FailuresNameTheFieldNeverTheValue) {
  struct Case {
    std::string form;
    std::function<void(formDecoder&)> read;
  } cases[] = {
      {"MaxItems=abc", [](formDecoder& d) { d.number("MaxItems"); }},
      {"MaxItems=9223372036854775808", [](formDecoder& d) { d.number("MaxItems"); }},
      {"SetAsDefault=yes", [](formDecoder& d) { d.flag("SetAsDefault"); }},
      {"PasswordResetRequired=maybe", [](formDecoder& d) { d.optionalFlag("PasswordResetRequired"); }},
      {"Tags.member.1=s3cr3t", [](formDecoder& d) { d.tags("Tags"); }},
      // Text the identity store cannot hold: NUL, invalid UTF-8.
      {"Password=s3cr%00t", [](formDecoder& d) { d.text("Password"); }},
      {"Description=d%FF", [](formDecoder& d) { d.text("Description"); }},
      {"Marker=%C3", [](formDecoder& d) { d.text("Marker"); }},
      {"Tags.member.1.Key=k&Tags.member.1.Value=v%00", [](formDecoder& d) { d.tags("Tags"); }},
      {"Tags.member.1.Key=%ED%A0%80", [](formDecoder& d) { d.tags("Tags"); }},
  };
  for (const auto& c : cases) {
    // A decoder keeps its first failure for good, so each row needs a new one.
    formDecoder d(parseForm(c.form));
    c.read(d);
    ASSERT_TRUE(d.err()) << c.form;
    const std::string value = c.form.substr(c.form.find('=') + 1);
    EXPECT_EQ(d.err().Message().find(value), std::string::npos) << d.err().Message();
  }
  // A field the action does not have is never read, so its value does not matter.
  formDecoder d(parseForm("MaxItems=abc&UserName=u&Other=%00"));
  EXPECT_EQ(d.text("UserName"), "u");
  EXPECT_FALSE(d.err());
  // Other control characters and any UTF-8 are text.
  formDecoder ctl(parseForm("Description=%01%1F%7F%C3%A9%EF%BF%BE"));
  // The last three bytes are U+FFFE, a noncharacter whose encoding is nevertheless valid UTF-8.
  // The check is on the encoding, not on whether a character is printable.
  EXPECT_EQ(ctl.text("Description"), "\x01\x1F\x7F\xC3\xA9\xEF\xBF\xBE");
  EXPECT_FALSE(ctl.err());
}

// Entry 3 is sent before entry 1, and entry 1 under two spellings of its name. The rest must leave
// no trace: x is no number, Other is no field of a tag, member.4 has an empty value and so does
// not fail, and "Tags.member" lacks the final dot of the prefix.
TEST(FormDecoder, TagsAreTheNamedEntriesInIndexOrder) {
  formDecoder d(
      parseForm("Tags.member.3.Key=c&Tags.member.3.Value=3&tags.MEMBER.1.key=a&Tags.member.1.Value=1"
                "&Tags.member.x.Key=ignored&Tags.member.2.Other=ignored&Tags.member.4=&Tags.member=v"));
  auto tags = d.tags("Tags");
  ASSERT_FALSE(d.err());
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0].Key, "a");
  EXPECT_EQ(tags[0].Value, "1");
  EXPECT_EQ(tags[1].Key, "c");
  EXPECT_EQ(tags[1].Value, "3");

  std::string fifty;
  // The text starts with "&", which gives an empty pair that parseForm skips.
  for (int i = 1; i <= 50; ++i) fifty += "&Tags.member." + std::to_string(i) + ".Key=k" + std::to_string(i);
  formDecoder d50(parseForm(fifty));
  EXPECT_EQ(d50.tags("Tags").size(), 50u) << "numbered from 1 as clients do: 50 entries, no empty slot 0";
}

// The rows are a huge index, a negative one, the first above the limit and one that overflows 64
// bits.
TEST(FormDecoder, HostileIndexesFailWithoutReservingSlots) {
  for (std::string index : {"999999999", "-1", "1001", "99999999999999999999999"}) {
    formDecoder d(parseForm("Tags.member." + index + ".Key=k&Tags.member.1.Key=a"));
    auto tags = d.tags("Tags");
    EXPECT_TRUE(d.err()) << index;
    // The capacity shows what was reserved, which size() would hide. The bad index makes no entry,
    // so room is needed for the one good tag.
    EXPECT_LE(tags.capacity(), 2u) << index;
  }
  // Both ends of the range are allowed, and a gap of 999 indexes between them still gives two
  // tags.
  formDecoder edge(parseForm("Tags.member.1000.Key=k&Tags.member.0.Key=z"));
  EXPECT_EQ(edge.tags("Tags").size(), 2u);
  EXPECT_FALSE(edge.err());
}

// The same name stands first and last with 4000 other keys between, so the lookup has to take the
// far end. The body comes to 26918 bytes, within the bound asserted below.
TEST(FormDecoder, ThousandsOfKeys) {
  std::string body = "UserName=first";
  for (int i = 0; i < 4000; ++i) body += "&k" + std::to_string(i) + "=";
  body += "&USERNAME=last";
  ASSERT_LE(body.size(), 40000u);
  formDecoder d(parseForm(body));
  EXPECT_EQ(d.text("UserName"), "last");
  EXPECT_TRUE(d.tags("Tags").empty());
  EXPECT_FALSE(d.err());
}

}  // namespace
}  // namespace vorerero::bridge::iamapi
