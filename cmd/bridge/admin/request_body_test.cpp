/*
 * Checks the text form of Delay, the base64 and UTF-8 helpers, readJSONBody and jsonFields, mostly
 * from tables of input and expected outcome, and then sends paths with an encoded slash through
 * the handlers. The body tests set the declared length apart from the bytes that arrive, and
 * compare both the returned document and the recorded reply. The handler test looks at the status
 * and at the calls the fixture's bridge has recorded, so it also shows that a refused request
 * changed nothing.
 */
#include "cmd/bridge/admin/request_body.h"

#include <gtest/gtest.h>

#include "cmd/bridge/admin/admin_api_fixture.h"
#include "cmd/bridge/admin/delay.h"

namespace vorerero::bridge::admin {
namespace {

using testing::kMalformedJSON;
using testing::untouchedBody;

// A duration is expected as a string with units, or as zero with or without quotes. Other numbers
// without a unit are refused, and so is 0.0, although its value is zero.
TEST(DelayTest, ReadsTheRawValueAsADurationText) {
  struct Case {
    // The JSON text as written, quotes included: 5 is a number here and "5" with its quotes a
    // string.
    const char* json;
    std::optional<int64_t> nanos;  // none: refused
  };
  const Case cases[] = {
      {R"("90s")", int64_t{90'000'000'000}},
      {R"("1m30s")", int64_t{90'000'000'000}},
      {R"("1.5s")", int64_t{1'500'000'000}},
      {R"("-2m")", int64_t{-120'000'000'000}},
      {"0", int64_t{0}},
      {R"("0")", int64_t{0}},
      {"5", std::nullopt},
      {R"("5")", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {R"(["90s"])", std::nullopt},
      {R"({"d":"90s"})", std::nullopt},
      {"0.0", std::nullopt},
      {R"("")", std::nullopt},
      {R"("1x")", std::nullopt},
      {R"("9999999999h")", std::nullopt},  // beyond 64-bit nanoseconds
  };
  for (const auto& c : cases) {
    auto d = Delay::UnmarshalJSON(nlohmann::json::parse(c.json));
    if (!c.nanos) {
      EXPECT_FALSE(d) << c.json;
      continue;
    }
    // Ends the test on a refusal, because the next line dereferences the result.
    ASSERT_TRUE(d) << c.json;
    EXPECT_EQ(d->value.count(), *c.nanos) << c.json;
  }
}

// Below one second the largest fitting unit is used with a fraction, so 1500 ns is 1.5 µs. From
// one second on, the smaller units are kept even when zero: 120 s is 2m0s. The negative case is
// 3723 s = 3600 + 2 * 60 + 3, written with one sign in front as -1h2m3s.
TEST(DelayTest, WritesTheDurationText) {
  using std::chrono::nanoseconds;
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1500, "1.5\u00b5s"},
      {500'000'000, "500ms"},
      {1'500'000'000, "1.5s"},
      {90'000'000'000, "1m30s"},
      {120'000'000'000, "2m0s"},
      {3'600'000'000'000, "1h0m0s"},
      {-3'723'000'000'000, "-1h2m3s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& [n, text] : cases) {
    Delay d{nanoseconds(n)};
    EXPECT_EQ(d.ToString(), text) << n;
    // Both sides go through dump, so the micro sign is written the same way in each.
    EXPECT_EQ(d.MarshalJSON().dump(), nlohmann::json(text).dump()) << n;
  }
  // Each text reads back as the same duration (the most negative one is
  // beyond the parser's range).
  for (const auto& [n, text] : cases) {
    // Its magnitude, 2^63 nanoseconds, is one more than the largest int64_t.
    if (n == std::numeric_limits<int64_t>::min()) continue;
    auto back = Delay::UnmarshalJSON(nlohmann::json(text));
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->value.count(), n) << text;
  }
}

TEST(Base64Test, NamesThePositionAndNeverTheInput) {
  // The second value is the offset the error must name, or none where the text decodes. A missing
  // pad is reported at the start of the short group, 0 for "YWI" and 4 for "YWJjZA". Other faults
  // are reported at the character itself: "YQ==YWJj" fails at 2, since padding may stand only in
  // the last group, and "c2VjcmV0-a2V5" at 8, the '-'.
  const std::pair<const char*, std::optional<size_t>> cases[] = {
      {"", std::nullopt},
      {"YWJj", std::nullopt},
      {"YWI=", std::nullopt},
      {"YQ==", std::nullopt},
      {"YWI", 0},
      {"YQ", 0},
      {"YWJjZA", 4},
      {"YW*j", 2},
      {"Y===", 1},
      {"YQ=a", 3},
      {"YQ==YWJj", 2},
      {"c2VjcmV0-a2V5", 8},
  };
  for (const auto& [text, at] : cases) {
    auto got = decodeStdBase64(text);
    if (!at) {
      EXPECT_TRUE(got) << text;
      continue;
    }
    ASSERT_FALSE(got) << text;
    // The whole message is compared, so one that also quoted the input would fail.
    EXPECT_EQ(got.error().Message(), fmt::format("illegal base64 data at input byte {}", *at)) << text;
  }
  EXPECT_EQ(*decodeStdBase64("c2VjcmV0"), "secret");
}

TEST(UTF8Test, RefusesMalformedSequences) {
  EXPECT_TRUE(validUTF8(""));
  EXPECT_TRUE(validUTF8("region-\xc3\xa9"));
  EXPECT_FALSE(validUTF8("\xff"));
  // A lead byte that announces two bytes, with the text ending after the first.
  EXPECT_FALSE(validUTF8("a\xc3"));
  EXPECT_FALSE(validUTF8("\xed\xa0\x80"));  // a surrogate
  // No path is set, so encodedSlashInPath finds nothing and only the variable decides: malformed,
  // empty and absent values all give nullopt, and "k" comes back as it is.
  http::Request r;
  r.Vars = {{"kmsName", "k\xff"}, {"empty", ""}, {"good", "k"}};
  EXPECT_FALSE(pathName(r, "kmsName"));
  EXPECT_FALSE(pathName(r, "empty"));
  EXPECT_FALSE(pathName(r, "absent"));
  EXPECT_EQ(pathName(r, "good"), "k");
}

// Takes the declared length separately from the text, so a case can claim more bytes than arrive,
// or use -1 for a request without a length.
http::Request bodyRequest(std::string body, int64_t declared) {
  http::Request r;
  r.Method = "POST";
  r.ContentLength = declared;
  r.Body = std::make_shared<io::StringReader>(std::move(body));
  return r;
}

TEST(ReadJSONBodyTest, HostileBodies) {
  struct Case {
    const char* name;
    http::Request req;
    bodyRules rules;
    // 0 marks the cases that succeed. readJSONBody writes a reply only on failure, so the
    // recorder's Code must then still be 0.
    int status;
    std::string body;  // "" with status 0: the document comes back
  };
  std::vector<Case> cases;
  // Declares 10 GiB and sends a few bytes: refused from the declaration.
  http::Request huge;
  huge.ContentLength = int64_t{10} << 30;
  huge.Body = std::make_shared<untouchedBody>();
  cases.push_back({"10 GiB declared",
                   std::move(huge),
                   {},
                   400,
                   testing::errorBody("Your request was too big.", "MaxMessageLengthExceeded")});
  http::Request over;
  // The limit is 1 << 20 = 1048576, so this declares 1048577, the smallest length that is refused
  // for its size.
  over.ContentLength = kJSONBodyLimit + 1;
  over.Body = std::make_shared<untouchedBody>();
  cases.push_back({"one byte over the limit",
                   std::move(over),
                   {},
                   400,
                   testing::errorBody("Your request was too big.", "MaxMessageLengthExceeded")});
  const std::string invalidRequest = testing::errorBody("Invalid Request", "InvalidRequest");
  // The text would parse, but 8 of the 10 declared bytes never come, so the failure belongs to the
  // read and not to the decoding.
  cases.push_back({"shorter than declared", bodyRequest("{}", 10), {}, 400, invalidRequest});
  cases.push_back({"sent without a length", bodyRequest("{}", -1), {}, 400, invalidRequest});
  // 17 is the exact byte count of this cut-off text, so the read succeeds and the parser is what
  // refuses it. The reply is compared in full and holds nothing of the value.
  cases.push_back({"not JSON", bodyRequest("{\"secretKey\":\"abc", 17), {}, 400, kMalformedJSON});
  cases.push_back({"trailing bytes", bodyRequest("{} x", 4), {}, 400, kMalformedJSON});
  cases.push_back({"an array", bodyRequest("[1]", 3), {}, 400, kMalformedJSON});
  cases.push_back({"a string", bodyRequest("\"a\"", 3), {}, 400, kMalformedJSON});
  // The declared 9 counts \xff as one byte. The parser checks strings for UTF-8 itself, so
  // readJSONBody needs no separate check.
  cases.push_back({"invalid UTF-8 in a string", bodyRequest("{\"a\":\"\xff\"}", 9), {}, 400, kMalformedJSON});
  cases.push_back({"empty, no guard", bodyRequest("", 0), {}, 400, kMalformedJSON});
  cases.push_back({"empty with the guard",
                   bodyRequest("", 0),
                   {.emptyBodyGuard = true},
                   400,
                   testing::errorBody("You did not provide the number of bytes specified by the Content-Length "
                                      "HTTP header.",
                                      "IncompleteBody")});
  cases.push_back({"empty is the empty record", bodyRequest("", 0), {.emptyIsNull = true}, 0, ""});
  cases.push_back({"null", bodyRequest("null", 4), {}, 0, ""});
  cases.push_back({"an object", bodyRequest("{\"a\":1}", 7), {}, 0, ""});
  for (auto& c : cases) {
    http::testing::ResponseRecorder w;
    auto doc = readJSONBody(Context::Background(), w, c.req, c.rules);
    if (c.status == 0) {
      // Asks whether the optional holds a document, not what the document is: in two of the three
      // successful cases it is a JSON null.
      EXPECT_TRUE(doc) << c.name;
      EXPECT_EQ(w.Code, 0) << c.name;
      continue;
    }
    EXPECT_FALSE(doc) << c.name;
    EXPECT_EQ(w.Code, c.status) << c.name;
    EXPECT_EQ(w.Body, c.body) << c.name;
  }
}

TEST(JSONFieldsTest, TypesAreCheckedAndNullLeavesTheField) {
  auto doc = nlohmann::json::parse(
      R"({"s":"x","n":null,"b":true,"i":7,"big":18446744073709551615,"f":1.5,"l":["a",null],"bad":[1],"k":"YQ==","u":"YQ"})");
  jsonFields f(doc);
  std::string s = "keep";
  EXPECT_TRUE(f.Text("s", s));
  EXPECT_EQ(s, "x");
  // Set back, so that the two reads below show that a null and an absent member both succeed and
  // leave the old text.
  s = "keep";
  EXPECT_TRUE(f.Text("n", s));
  EXPECT_TRUE(f.Text("absent", s));
  EXPECT_EQ(s, "keep");
  EXPECT_FALSE(f.Text("b", s));
  bool b = false;
  EXPECT_TRUE(f.Bool("b", b));
  EXPECT_TRUE(b);
  EXPECT_FALSE(f.Bool("s", b));
  int64_t i = 0;
  EXPECT_TRUE(f.Int("i", i));
  EXPECT_EQ(i, 7);
  // 18446744073709551615 is 2^64 - 1, beyond int64_t. It must be refused rather than wrapped, as
  // must the fraction and the text that follow.
  EXPECT_FALSE(f.Int("big", i));
  EXPECT_FALSE(f.Int("f", i));
  EXPECT_FALSE(f.Int("s", i));
  std::vector<std::string> l;
  EXPECT_TRUE(f.Texts("l", l));
  // The null element keeps its place as an empty string, so positions in the list do not shift.
  EXPECT_EQ(l, (std::vector<std::string>{"a", ""}));
  EXPECT_FALSE(f.Texts("bad", l));
  EXPECT_FALSE(f.Texts("s", l));
  std::string bytes;
  EXPECT_TRUE(f.Bytes("k", bytes));
  EXPECT_EQ(bytes, "a");
  EXPECT_FALSE(f.Bytes("u", bytes));  // unpadded
}

// The router cuts variables from the decoded path: "east%2Fold" arrives as
// "east". Such a request names no record and changes none.
class EncodedSlashTest : public testing::AdminEndpointsTest {};

TEST_F(EncodedSlashTest, APathWithAnEncodedSlashNamesNothing) {
  const std::string backendID = "6f1c2a8e-1d3b-4c5e-8f70-1a2b3c4d5e6f";
  struct Case {
    Method method;
    const char* verb;
    std::string target;
    std::map<std::string, std::string> vars;
    std::optional<std::string> body;
  };
  // Each vars entry holds the shortened name as the router would deliver it. On its own it is a
  // well-formed name, so only a look at the path as sent can refuse it. The hex digit appears in
  // both cases, %2F and %2f.
  const Case cases[] = {
      {&vorereroHandlers::DeleteRegionHandler, "DELETE", "/regions/east%2Fold", {{"vregion", "east"}}, {}},
      {&vorereroHandlers::UpdateRegionHandler, "PUT", "/regions/east%2fold", {{"vregion", "east"}}, "{}"},
      {&vorereroHandlers::DeleteVirtualBucketHandler, "DELETE", "/vbuckets/photos%2Fold", {{"bucketID", "photos"}}, {}},
      {&vorereroHandlers::ReadVirtualBucketHandler, "GET", "/vbuckets/photos%2Fold", {{"bucketID", "photos"}}, {}},
      {&vorereroHandlers::ReadVirtualBucketObjectsHandler,
       "GET",
       "/vbuckets/photos%2Fold/objects",
       {{"bucketID", "photos"}},
       {}},
      {&vorereroHandlers::DeleteKMSConfigHandler,
       "DELETE",
       "/encryption/kms/own%2FactiveKey",
       {{"kmsName", "own"}},
       {}},
      {&vorereroHandlers::DeleteKMSKeyHandler,
       "DELETE",
       "/encryption/kms/own%2Fold/activeKey",
       {{"kmsName", "own"}},
       {}},
      {&vorereroHandlers::DeleteBackendHandler,
       "DELETE",
       "/backends/" + backendID + "%2Fold",
       {{"backendID", backendID}},
       {}},
      {&vorereroHandlers::ReadSyncHandler, "GET", "/sync/photos%2Fold", {{"vbucket", "photos"}}, {}},
  };
  for (const auto& c : cases) {
    auto w = call(c.method, admin(c.verb, c.target, c.body, c.vars));
    EXPECT_EQ(w.Code, 400) << c.target << ": " << w.Body;
  }
  // The status alone would not show whether something was changed before the refusal. These
  // records gather the calls of all the requests above and must still be empty.
  EXPECT_TRUE(bridge_->regionCalls.empty());
  EXPECT_TRUE(bridge_->bucketCalls.empty());
  EXPECT_TRUE(bridge_->kmsCalls.empty());
  EXPECT_TRUE(bridge_->retired.empty());
}

}  // namespace
}  // namespace vorerero::bridge::admin
